/*
 * Converts JSON values to CBOR and back. Encoding walks the value recursively in append and emits
 * each item through CborWriter, which only appends bytes and keeps no record of open containers.
 * Decoding pulls tokens from the shared token reader and rebuilds a JSON value in Decoder. Both
 * directions limit nesting, check UTF-8 and return the first problem as a message.
 */
#include "codec/cbor.hpp"

#include <cbor.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "codec/detail/cbor_tokens.hpp"
#include "text/utf8.hpp"

namespace kavro::codec {
namespace {

// Large enough for any head (1 + 8 bytes) or float item.
constexpr std::size_t kHeadMax = 9;

// `encode` fills the stack buffer and returns the number of bytes used, and just those are
// appended. String contents never pass through here, only heads and fixed-size items.
template <typename F>
void put(std::string& out, F&& encode) {
  unsigned char buf[kHeadMax];
  const std::size_t n = encode(buf, sizeof buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

// The half-precision bits of `v` when a half holds it exactly.
std::optional<std::uint16_t> exact_half(double v) {
  const auto f = static_cast<float>(v);
  // NaN is unequal to itself, so it leaves here as well and floating() writes it as a single.
  if (static_cast<double>(f) != v) return std::nullopt;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const int exp = static_cast<int>((bits >> 23) & 0xFF);
  const std::uint32_t mant = bits & 0x7FFFFF;
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00 | (mant ? 0x200 : 0));
  if (exp == 0 && mant == 0) return sign;
  if (exp == 0) return std::nullopt;  // float subnormals are far below half range
  const int e = exp - 127;
  if (e > 15) return std::nullopt;
  if (e >= -14) {
    // A half keeps 10 of the 23 mantissa bits, so the low 13 must be zero. For 1.5, e is 0 and
    // mant 0x400000, giving 0x3C00 | 0x200 = 0x3E00.
    if (mant & 0x1FFF) return std::nullopt;
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
  }
  // Half subnormal: value = m * 2^-24 with m < 1024.
  if (e < -24) return std::nullopt;
  const std::uint32_t full = mant | 0x800000;  // 24-bit significand
  // The shift turns the significand into m. For 2^-24, e is -24, the shift 23 and m = 0x800000 >>
  // 23 = 1; for 2^-15 the shift is 14 and m = 512.
  const int shift = 13 + (-14 - e);
  if (full & ((1u << shift) - 1)) return std::nullopt;
  return static_cast<std::uint16_t>(sign | (full >> shift));
}

std::expected<void, std::string> append(const json::Value& v, CborWriter& w, int depth);

// Deep nesting is refused so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// n of -1 - n for an integer literal below the signed 64-bit range that
// major type 1 still holds exactly (down to -2^64); a float would round it
// (-18446744073709551615 would come back as ...616).
std::optional<std::uint64_t> wide_negative(std::string_view text) {
  if (text.size() < 2 || text.front() != '-') return std::nullopt;
  // The limit is 2^64, the largest magnitude whose n = magnitude - 1 fits 64 bits. Testing it
  // after each digit also keeps the 128-bit sum from overflowing on long literals.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(UINT64_MAX) + 1;
  unsigned __int128 magnitude = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  // Zero has no -1 - n form, and subtracting 1 from it would wrap.
  if (magnitude == 0) return std::nullopt;
  return static_cast<std::uint64_t>(magnitude - 1);
}

// The exact integer forms are tried first and the double last, because a double rounds many
// integers above 2^53.
std::expected<void, std::string> append_number(const json::Value& v, CborWriter& w) {
  if (auto u = v.as_u64()) {
    w.unsigned_int(*u);
    return {};
  }
  if (auto i = v.as_i64()) {
    w.integer(*i);
    return {};
  }
  if (auto n = wide_negative(v.number_text())) {
    w.negative_int(*n);
    return {};
  }
  const double d = v.as_double().value_or(0.0);
  if (!std::isfinite(d)) return std::unexpected("number " + v.number_text() + " is out of range");
  w.floating(d);
  return {};
}

// The root is at depth 0 and each container adds one, so depth 256 is still accepted and 257
// fails. Items are written as they are visited, so an error can come after part of the output.
std::expected<void, std::string> append(const json::Value& v, CborWriter& w, int depth) {
  if (depth > kMaxDepth) return std::unexpected("value nesting too deep");
  switch (v.kind()) {
    case json::Kind::kNull:
      w.null();
      return {};
    case json::Kind::kBool:
      w.boolean(v.as_bool());
      return {};
    case json::Kind::kNumber:
      return append_number(v, w);
    case json::Kind::kString:
      if (!text::is_valid_utf8(v.as_string())) return std::unexpected("text string is not valid UTF-8");
      w.text(v.as_string());
      return {};
    case json::Kind::kArray:
      // The head states the count up front, so exactly this many items must follow; no break is
      // written.
      w.array_head(v.items().size());
      for (const auto& e : v.items()) {
        auto r = append(e, w, depth + 1);
        if (!r) return r;
      }
      return {};
    case json::Kind::kObject: {
      // Pointers are sorted instead of members, which leaves the input order untouched and copies
      // no values.
      std::vector<const json::Member*> members;
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back(&m);
      // std::string compares as unsigned bytes: ascending byte order.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->name < b->name; });
      w.map_head(members.size());
      for (const auto* m : members) {
        if (!text::is_valid_utf8(m->name)) return std::unexpected("map key is not valid UTF-8");
        w.text(m->name);
        auto r = append(m->value, w, depth + 1);
        if (!r) return r;
      }
      return {};
    }
  }
  return std::unexpected("unknown JSON value");
}

// Deep nesting is refused so hostile input cannot exhaust the stack.
constexpr int kMaxDecodeDepth = 256;

using Token = detail::CborToken;

// Recursive reader over the token stream. item() fetches a token and passes it to from(), which
// consumes whatever else belongs to that item. Containers call next() themselves where they must
// look for a break before treating the token as an element.
class Decoder : public detail::CborTokens {
 public:
  using CborTokens::CborTokens;

  std::expected<json::Value, std::string> item(int depth) {
    auto t = next();
    if (!t) return std::unexpected(t.error());
    return from(*t, depth);
  }

 private:
  // Joins the chunks up to the break. Each chunk must be a definite-length text string, so an
  // indefinite string nested in another is refused; from() checks UTF-8 on the joined text.
  std::expected<std::string, std::string> text_chunks() {
    std::string s;
    while (true) {
      auto t = next();
      if (!t) return std::unexpected(t.error());
      if (t->type == Token::kBreak) return s;
      if (t->type != Token::kText) return std::unexpected("malformed indefinite CBOR text string");
      s.append(reinterpret_cast<const char*>(t->data), t->value);
    }
  }

  std::expected<json::Value, std::string> from(const Token& t, int depth) {
    if (depth > kMaxDecodeDepth) return std::unexpected("CBOR nesting too deep");
    switch (t.type) {
      case Token::kUint:
        return json::Value::number(std::to_string(t.value));
      case Token::kNegint:
        // -1 - n, written out exactly even beyond the signed 64-bit range.
        if (t.value == UINT64_MAX) return json::Value::number("-18446744073709551616");
        // The argument n stands for -1 - n, so n = 9 gives "-10". At UINT64_MAX, n + 1 would wrap
        // to 0, hence the literal above.
        return json::Value::number("-" + std::to_string(t.value + 1));
      case Token::kBytes:
      case Token::kBytesIndef:
        return std::unexpected("CBOR byte string has no JSON form");
      case Token::kText:
      case Token::kTextIndef: {
        std::string s;
        if (t.type == Token::kText) {
          s.assign(reinterpret_cast<const char*>(t.data), t.value);
        } else {
          auto chunks = text_chunks();
          if (!chunks) return std::unexpected(chunks.error());
          s = std::move(*chunks);
        }
        if (!text::is_valid_utf8(s)) return std::unexpected("CBOR text string is not valid UTF-8");
        return json::Value::string(std::move(s));
      }
      case Token::kArray:
      case Token::kArrayIndef: {
        std::vector<json::Value> items;
        // An indefinite array runs until its break, a definite one until its count. A break inside
        // a definite array is not caught here and fails in from(). The vector grows per decoded
        // element, so a large declared count reserves nothing by itself.
        for (std::uint64_t i = 0; t.type == Token::kArrayIndef || i < t.value; ++i) {
          auto e = next();
          if (!e) return std::unexpected(e.error());
          if (e->type == Token::kBreak && t.type == Token::kArrayIndef) break;
          auto v = from(*e, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return json::Value::array(std::move(items));
      }
      case Token::kMap:
      case Token::kMapIndef: {
        std::vector<json::Member> members;
        for (std::uint64_t i = 0; t.type == Token::kMapIndef || i < t.value; ++i) {
          auto k = next();
          if (!k) return std::unexpected(k.error());
          if (k->type == Token::kBreak && t.type == Token::kMapIndef) break;
          if (k->type != Token::kText && k->type != Token::kTextIndef) {
            return std::unexpected("CBOR map key is not a text string");
          }
          // Going through from() gives keys the same chunk joining and UTF-8 check as other text.
          auto key = from(*k, depth + 1);
          if (!key) return key;
          const std::string& name = key->as_string();
          // A linear scan for each key, so the cost grows with the square of the member count.
          for (const auto& m : members) {
            if (m.name == name) return std::unexpected(fmt::format("duplicate CBOR map key `{}`", name));
          }
          // A break in place of a value fails in item(), so an indefinite map cannot end after a
          // key.
          auto value = item(depth + 1);
          if (!value) return value;
          members.push_back(json::Member{name, std::move(*value), {}});
        }
        return json::Value::object(std::move(members));
      }
      case Token::kTag: {
        // Only the token is read at first, because a UUID's byte string has to be recognised
        // before from() refuses it.
        auto inner = next();
        if (!inner) return std::unexpected(inner.error());
        if (t.value == kCborTagNone) {
          // The content is dropped but still decoded, which moves the reader past it and lets
          // malformed content fail.
          auto ignored = from(*inner, depth + 1);
          if (!ignored) return ignored;
          return json::Value();
        }
        // Tag 37 on anything other than a definite string of 16 bytes gets no special treatment:
        // text passes through as it is, and other byte strings fail.
        if (t.value == kCborTagUuid && inner->type == Token::kBytes && inner->value == 16) {
          std::array<std::uint8_t, 16> id{};
          std::memcpy(id.data(), inner->data, 16);
          return json::Value::string(uuid_text(id));
        }
        return from(*inner, depth + 1);
      }
      case Token::kFloat:
        // JSON has no literal for NaN or infinity.
        if (!std::isfinite(t.number)) return std::unexpected("CBOR float is not finite");
        return json::Value::number(float_literal(t.number));
      case Token::kNull:
      case Token::kUndefined:
        return json::Value();
      case Token::kBool:
        return json::Value::boolean(t.flag);
      case Token::kBreak:
        // Containers and chunked strings consume their own break, so one that arrives here closes
        // nothing.
        return std::unexpected("unexpected CBOR break");
    }
    return std::unexpected("unsupported CBOR item");
  }
};

}  // namespace

void CborWriter::unsigned_int(std::uint64_t v) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_uint(v, b, n); });
}
void CborWriter::negative_int(std::uint64_t v) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_negint(v, b, n); });
}
void CborWriter::integer(std::int64_t v) {
  if (v >= 0) {
    unsigned_int(static_cast<std::uint64_t>(v));
  } else {
    // Adding 1 before negating avoids overflow at INT64_MIN, which becomes INT64_MAX; -10 becomes
    // 9.
    negative_int(static_cast<std::uint64_t>(-(v + 1)));
  }
}
// Tries half, then single, then double, and stops at the first that holds the value: 1.5 takes
// three bytes (F9 3E 00), while 0.1 needs a double.
void CborWriter::floating(double v) {
  if (auto half = exact_half(v)) {
    // Written by hand: the half encoder of libcbor 0.8 drops mantissa bits
    // of half subnormals.
    out_.push_back(static_cast<char>(0xF9));
    out_.push_back(static_cast<char>(*half >> 8));
    out_.push_back(static_cast<char>(*half & 0xFF));
    return;
  }
  const auto f = static_cast<float>(v);
  if (static_cast<double>(f) == v || std::isnan(v)) {
    put(out_, [&](auto* b, auto n) { return cbor_encode_single(f, b, n); });
    return;
  }
  put(out_, [&](auto* b, auto n) { return cbor_encode_double(v, b, n); });
}
void CborWriter::boolean(bool v) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_bool(v, b, n); });
}
void CborWriter::null() {
  put(out_, [&](auto* b, auto n) { return cbor_encode_null(b, n); });
}
// Major type 7 in the top three bits (0xE0) plus 23 gives 0xF7.
void CborWriter::undefined() { out_.push_back(static_cast<char>(0xF7)); }
// The length counts bytes, not characters. UTF-8 is not checked here; append() does that before
// calling.
void CborWriter::text(std::string_view s) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_string_start(s.size(), b, n); });
  out_.append(s);
}
void CborWriter::bytes(std::string_view s) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_bytestring_start(s.size(), b, n); });
  out_.append(s);
}
void CborWriter::array_head(std::size_t size) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_array_start(size, b, n); });
}
// `size` counts pairs, so the caller must write twice as many items, each key right before its
// value.
void CborWriter::map_head(std::size_t size) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_map_start(size, b, n); });
}
// A tag is only a prefix: the caller must write exactly one item after it.
void CborWriter::tag(std::uint64_t t) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_tag(t, b, n); });
}
void CborWriter::none() {
  tag(kCborTagNone);
  null();
}
void CborWriter::uuid(const std::array<std::uint8_t, 16>& id) {
  tag(kCborTagUuid);
  bytes(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

// Appends after whatever `out` already holds. On failure the bytes written before the error remain
// in `out`; cbor_encode_json avoids this by using a string of its own.
std::expected<void, std::string> cbor_append_json(const json::Value& value, std::string& out) {
  CborWriter w(out);
  return append(value, w, 0);
}

std::expected<std::string, std::string> cbor_encode_json(const json::Value& value) {
  std::string out;
  auto r = cbor_append_json(value, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<json::Value, std::string> cbor_decode_json(std::string_view bytes) {
  Decoder d(bytes);
  auto v = d.item(0);
  if (!v) return v;
  // A second item after the first is an error, so a sequence of items cannot be read with this
  // function.
  if (!d.done()) return std::unexpected(fmt::format("trailing bytes after CBOR item at byte {}", d.pos()));
  return v;
}

std::string float_literal(double v) {
  std::string s = fmt::format("{}", v);
  // Whole values can format as digits only and would read back as integers, so "2" becomes "2.0";
  // "1e+30" already has an exponent and stays.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& id) {
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 32 digits plus 4 dashes, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

}  // namespace kavro::codec
