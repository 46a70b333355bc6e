/*
 * Decodes CBOR into a tree of CborValue nodes and writes such a tree back. Unlike the JSON codec,
 * it keeps byte strings, tags, undefined, non-finite floats and keys of any kind. Encoding goes
 * through CborWriter, so a round trip keeps the values but not always the bytes: indefinite
 * lengths become definite, and numbers take their shortest form.
 */
#include "codec/cbor_value.hpp"

#include <cmath>

#include <fmt/format.h>

#include "codec/cbor.hpp"
#include "codec/detail/cbor_tokens.hpp"
#include "text/utf8.hpp"

namespace kavro::codec {
namespace {

using Token = detail::CborToken;

// Works like the JSON decoder, item() fetching a token and from() building the node, but the
// caller sets the depth limit.
class ValueDecoder : public detail::CborTokens {
 public:
  ValueDecoder(std::string_view bytes, int max_depth) : CborTokens(bytes), max_depth_(max_depth) {}

  std::expected<CborValue, std::string> item(int depth) {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    return from(*t, depth);
  }

 private:
  // Joins chunks until the break. Each must be a definite string of type `want`, so text and byte
  // chunks cannot mix and indefinite strings cannot nest.
  std::expected<std::string, std::string> chunks(Token::Type want) {
    std::string s;
    while (true) {
      auto t = next();
      if (!t) return std::unexpected(t.error());
      if (t->type == Token::kBreak) return s;
      if (t->type != want) return std::unexpected("malformed indefinite CBOR string");
      s.append(reinterpret_cast<const char*>(t->data), t->value);
    }
  }

  std::expected<CborValue, std::string> from(const Token& t, int depth) {
    // The root is at depth 0 and the limit is inclusive: with a limit of 1, [1] decodes, but [[1]]
    // fails because its number sits at depth 2.
    if (depth > max_depth_) return std::unexpected("CBOR nesting too deep");
    switch (t.type) {
      case Token::kUint:
        return CborValue::unsigned_int(t.value);
      case Token::kNegint:
        // Keeps the raw n of -1 - n, so values down to -2^64 fit in the unsigned field.
        return CborValue::negative(t.value);
      case Token::kBytes:
        return CborValue::bytes(std::string(reinterpret_cast<const char*>(t.data), t.value));
      case Token::kBytesIndef: {
        auto s = chunks(Token::kBytes);
        if (!s) return std::unexpected(s.error());
        return CborValue::bytes(std::move(*s));
      }
      case Token::kText:
      case Token::kTextIndef: {
        std::string s;
        if (t.type == Token::kText) {
          s.assign(reinterpret_cast<const char*>(t.data), t.value);
        } else {
          auto c = chunks(Token::kText);
          if (!c) return std::unexpected(c.error());
          s = std::move(*c);
        }
        if (!text::is_valid_utf8(s)) return std::unexpected("CBOR text string is not valid UTF-8");
        return CborValue::text(std::move(s));
      }
      case Token::kArray:
      case Token::kArrayIndef: {
        std::vector<CborValue> items;
        for (std::uint64_t i = 0; t.type == Token::kArrayIndef || i < t.value; ++i) {
          auto e = next();
          if (!e) return std::unexpected(e.error());
          // Only an indefinite array ends at a break; in a definite one the break reaches from()
          // and fails.
          if (e->type == Token::kBreak && t.type == Token::kArrayIndef) break;
          auto v = from(*e, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return CborValue::array(std::move(items));
      }
      case Token::kMap:
      case Token::kMapIndef: {
        std::vector<CborPair> pairs;
        for (std::uint64_t i = 0; t.type == Token::kMapIndef || i < t.value; ++i) {
          auto k = next();
          if (!k) return std::unexpected(k.error());
          if (k->type == Token::kBreak && t.type == Token::kMapIndef) break;
          // Keys may be of any kind. Repeated keys are all kept, in wire order.
          auto key = from(*k, depth + 1);
          if (!key) return key;
          auto value = item(depth + 1);
          if (!value) return value;
          pairs.push_back(CborPair{std::move(*key), std::move(*value)});
        }
        return CborValue::map(std::move(pairs));
      }
      case Token::kTag: {
        // A tag costs one level of depth, so a long chain of nested tags also runs into the limit.
        auto inner = item(depth + 1);
        if (!inner) return inner;
        return CborValue::tag(t.value, std::move(*inner));
      }
      case Token::kFloat:
        return CborValue::floating(t.number);
      case Token::kNull:
        return CborValue();
      case Token::kUndefined:
        return CborValue::undefined();
      case Token::kBool:
        return CborValue::boolean(t.flag);
      case Token::kBreak:
        return std::unexpected("unexpected CBOR break");
    }
    return std::unexpected("unsupported CBOR item");
  }

  int max_depth_;
};

// Writes the tree as it stands, with map pairs in stored order rather than sorted as
// cbor_append_json does. The recursion is as deep as the tree and has no limit of its own.
void write(const CborValue& v, CborWriter& w) {
  switch (v.kind()) {
    case CborValue::Kind::kUnsigned:
      w.unsigned_int(v.number());
      return;
    case CborValue::Kind::kNegative:
      w.negative_int(v.number());
      return;
    case CborValue::Kind::kBytes:
      w.bytes(v.string());
      return;
    case CborValue::Kind::kText:
      w.text(v.string());
      return;
    case CborValue::Kind::kArray:
      w.array_head(v.items().size());
      for (const auto& e : v.items()) write(e, w);
      return;
    case CborValue::Kind::kMap:
      w.map_head(v.pairs().size());
      for (const auto& p : v.pairs()) {
        write(p.key, w);
        write(p.value, w);
      }
      return;
    case CborValue::Kind::kTag:
      // The tag head must come directly before the item it applies to.
      w.tag(v.number());
      write(v.tagged(), w);
      return;
    case CborValue::Kind::kFloat:
      w.floating(v.float_value());
      return;
    case CborValue::Kind::kBool:
      w.boolean(v.bool_value());
      return;
    case CborValue::Kind::kNull:
      w.null();
      return;
    case CborValue::Kind::kUndefined:
      w.undefined();
      return;
  }
}

}  // namespace

CborValue CborValue::unsigned_int(std::uint64_t v) {
  CborValue c;
  c.kind_ = Kind::kUnsigned;
  c.number_ = v;
  return c;
}
// Takes n, not the value itself: negative(9) is -10.
CborValue CborValue::negative(std::uint64_t n) {
  CborValue c;
  c.kind_ = Kind::kNegative;
  c.number_ = n;
  return c;
}
CborValue CborValue::bytes(std::string b) {
  CborValue c;
  c.kind_ = Kind::kBytes;
  c.string_ = std::move(b);
  return c;
}
CborValue CborValue::text(std::string s) {
  CborValue c;
  c.kind_ = Kind::kText;
  c.string_ = std::move(s);
  return c;
}
CborValue CborValue::array(std::vector<CborValue> items) {
  CborValue c;
  c.kind_ = Kind::kArray;
  c.items_ = std::move(items);
  return c;
}
CborValue CborValue::map(std::vector<CborPair> pairs) {
  CborValue c;
  c.kind_ = Kind::kMap;
  c.pairs_ = std::move(pairs);
  return c;
}
CborValue CborValue::tag(std::uint64_t number, CborValue inner) {
  CborValue c;
  c.kind_ = Kind::kTag;
  c.number_ = number;
  // The tagged value is stored as the sole element of items_, and the tag number shares number_
  // with the integers. is_null_or_none() and the comparison rely on this layout.
  c.items_.push_back(std::move(inner));
  return c;
}
CborValue CborValue::floating(double v) {
  CborValue c;
  c.kind_ = Kind::kFloat;
  c.float_ = v;
  return c;
}
CborValue CborValue::boolean(bool v) {
  CborValue c;
  c.kind_ = Kind::kBool;
  c.bool_ = v;
  return c;
}
CborValue CborValue::undefined() {
  CborValue c;
  c.kind_ = Kind::kUndefined;
  return c;
}
CborValue CborValue::none() { return tag(kCborTagNone, CborValue()); }

bool CborValue::is_null_or_none() const {
  if (kind_ == Kind::kNull) return true;
  // Only a tag 6 directly around null counts; around any other content it does not. front() is
  // valid because tag() stores one element.
  return kind_ == Kind::kTag && number_ == kCborTagNone && items_.front().kind_ == Kind::kNull;
}

// Returns the first match in stored order, or null when there is none, as for a value that is not
// a map. The pointer refers into this value and must not outlive it or a change to its pairs.
const CborValue* CborValue::find(std::string_view key) const {
  for (const auto& p : pairs_) {
    if (p.key.is_text() && p.key.string() == key) return &p.value;
  }
  return nullptr;
}

bool operator==(const CborValue& a, const CborValue& b) {
  // Kinds are not converted, so the integer 1 differs from the float 1.0.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case CborValue::Kind::kUnsigned:
    case CborValue::Kind::kNegative:
      return a.number_ == b.number_;
    case CborValue::Kind::kBytes:
    case CborValue::Kind::kText:
      return a.string_ == b.string_;
    case CborValue::Kind::kArray:
      return a.items_ == b.items_;
    case CborValue::Kind::kMap:
      // Pairs are compared in order, so maps with the same entries in a different order are
      // unequal.
      return a.pairs_ == b.pairs_;
    case CborValue::Kind::kTag:
      return a.number_ == b.number_ && a.items_ == b.items_;
    case CborValue::Kind::kFloat:
      // Two NaNs count as equal, so a tree holding one still equals its copy. 0.0 and -0.0 are
      // equal too, though they encode differently.
      return a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_));
    case CborValue::Kind::kBool:
      return a.bool_ == b.bool_;
    case CborValue::Kind::kNull:
    case CborValue::Kind::kUndefined:
      return true;
  }
  return false;
}

std::expected<CborValue, std::string> cbor_decode_value(std::string_view bytes, int max_depth) {
  ValueDecoder d(bytes, max_depth);
  auto v = d.item(0);
  if (!v) return v;
  // The input must hold exactly one item; the message gives the position where the rest begins.
  if (!d.done()) return std::unexpected(fmt::format("trailing bytes after CBOR item at byte {}", d.pos()));
  return v;
}

std::string cbor_encode_value(const CborValue& value) {
  std::string out;
  CborWriter w(out);
  write(value, w);
  return out;
}

}  // namespace kavro::codec
