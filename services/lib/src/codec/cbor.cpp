/*
 * Turns JSON values into CBOR and back, with libcbor encoding the heads and parsing the input.
 * Encoding walks the value recursively and appends through CborWriter to one output string, with
 * map keys sorted so that the input's member order does not change the bytes. Decoding lets
 * libcbor build the whole item tree first, then walks that tree into JSON. Both walks carry a
 * depth and stop at the first value they refuse, returning a text error.
 */
#include "codec/cbor.hpp"

#include <cbor.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace kavro::codec {
namespace {

// Large enough for any head (1 + 8 bytes) or float item.
constexpr std::size_t kHeadMax = 9;

// The encoder reports how many bytes it wrote, and just those are appended. libcbor returns 0 when
// the buffer is too small, which nine bytes rule out for a head.
template <typename F>
void put(std::string& out, F&& encode) {
  unsigned char buf[kHeadMax];
  const std::size_t n = encode(buf, sizeof buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

// The half-precision bits of `v` when a half holds it exactly.
std::optional<std::uint16_t> exact_half(double v) {
  const auto f = static_cast<float>(v);
  // NaN leaves here too, because it never equals itself; CborWriter::floating then writes it as a
  // single.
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
  // Normal halves keep 10 mantissa bits, so the low 13 of the float's 23 must be zero. For 1.5, e
  // is 0 and mant 0x400000, giving 0x3C00 | 0x200 = 0x3E00.
  if (e >= -14) {
    if (mant & 0x1FFF) return std::nullopt;
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
  }
  // Half subnormal: value = m * 2^-24 with m < 1024.
  if (e < -24) return std::nullopt;
  const std::uint32_t full = mant | 0x800000;  // 24-bit significand
  // Each step of the exponent below -14 costs one more bit. For 2^-15 the shift is 14 and 0x800000
  // >> 14 is 512, which is 512 * 2^-24.
  const int shift = 13 + (-14 - e);
  if (full & ((1u << shift) - 1)) return std::nullopt;
  return static_cast<std::uint16_t>(sign | (full >> shift));
}

std::expected<void, std::string> append(const json::Value& v, CborWriter& w, int depth);

// Deep nesting is refused so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 256;

std::expected<void, std::string> append_number(const json::Value& v, CborWriter& w) {
  // Integers are tried before the double, which would round values above 2^53.
  if (auto u = v.as_u64()) {
    w.unsigned_int(*u);
    return {};
  }
  if (auto i = v.as_i64()) {
    w.integer(*i);
    return {};
  }
  const double d = v.as_double().value_or(0.0);
  if (!std::isfinite(d)) return std::unexpected("number " + v.number_text() + " is out of range");
  w.floating(d);
  return {};
}

// Array and map heads go out before their contents, so an error further down leaves an unfinished
// item in the output. The outermost value has depth 0.
std::expected<void, std::string> append(const json::Value& v, CborWriter& w, int depth) {
  if (depth > kMaxDepth) return std::unexpected("value nesting too deep");
  switch (v.kind()) {
    case json::Kind::kNull: w.null(); return {};
    case json::Kind::kBool: w.boolean(v.as_bool()); return {};
    case json::Kind::kNumber: return append_number(v, w);
    case json::Kind::kString:
      if (!text::is_valid_utf8(v.as_string())) return std::unexpected("text string is not valid UTF-8");
      w.text(v.as_string());
      return {};
    case json::Kind::kArray:
      w.array_head(v.items().size());
      for (const auto& e : v.items()) {
        auto r = append(e, w, depth + 1);
        if (!r) return r;
      }
      return {};
    case json::Kind::kObject: {
      // Pointers are sorted, so the members are neither copied nor reordered in the value. The
      // order is by name alone, not length first: "aa" comes before "b".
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

// cbor_decref gives up one reference and frees the item when none is left. It takes the address of
// the pointer, here that of the parameter's own copy.
struct ItemDeleter {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};

std::expected<json::Value, std::string> to_value(const cbor_item_t* item, int depth);

std::expected<json::Value, std::string> tagged(const cbor_item_t* item, int depth) {
  const std::uint64_t tag = cbor_tag_value(item);
  // cbor_tag_item hands out a new reference, which has to be released on every return path.
  std::unique_ptr<cbor_item_t, ItemDeleter> inner(cbor_tag_item(item));
  // Whatever the tag wraps is ignored, so none and null both read back as null.
  if (tag == kCborTagNone) return json::Value();
  // Only a definite byte string of exactly 16 bytes becomes UUID text. Any other content under
  // this tag falls through, where a byte string is refused.
  if (tag == kCborTagUuid && cbor_isa_bytestring(inner.get()) && cbor_bytestring_is_definite(inner.get()) &&
      cbor_bytestring_length(inner.get()) == 16) {
    std::array<std::uint8_t, 16> id{};
    std::memcpy(id.data(), cbor_bytestring_handle(inner.get()), 16);
    return json::Value::string(uuid_text(id));
  }
  // Other tags are dropped and their content kept. The added depth makes a long chain of tags
  // count towards the limit.
  return to_value(inner.get(), depth + 1);
}

std::expected<std::string, std::string> text_of(const cbor_item_t* item) {
  std::string s;
  if (cbor_string_is_definite(item)) {
    s.assign(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
  } else {
    for (std::size_t i = 0; i < cbor_string_chunk_count(item); ++i) {
      const auto* c = cbor_string_chunks_handle(item)[i];
      s.append(reinterpret_cast<const char*>(cbor_string_handle(c)), cbor_string_length(c));
    }
  }
  // The check runs on the joined text, so a character whose bytes are split between two chunks
  // passes.
  if (!text::is_valid_utf8(s)) return std::unexpected("CBOR text string is not valid UTF-8");
  return s;
}

std::expected<json::Value, std::string> to_value(const cbor_item_t* item, int depth) {
  if (depth > kMaxDepth) return std::unexpected("CBOR nesting too deep");
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT: return json::Value::number(std::to_string(cbor_get_int(item)));
    case CBOR_TYPE_NEGINT: {
      // -1 - n, written out exactly even beyond the signed 64-bit range.
      const std::uint64_t n = cbor_get_int(item);
      // n + 1 would wrap to 0 for this one value, so its text is spelled out. Otherwise n = 9
      // gives "-10".
      if (n == UINT64_MAX) return json::Value::number("-18446744073709551616");
      return json::Value::number("-" + std::to_string(n + 1));
    }
    case CBOR_TYPE_BYTESTRING: return std::unexpected("CBOR byte string has no JSON form");
    case CBOR_TYPE_STRING: {
      auto s = text_of(item);
      if (!s) return std::unexpected(s.error());
      return json::Value::string(std::move(*s));
    }
    case CBOR_TYPE_ARRAY: {
      std::vector<json::Value> items;
      // The handles are borrowed from the array, which keeps its own references, so the elements
      // must not be released here.
      auto** handle = cbor_array_handle(item);
      for (std::size_t i = 0; i < cbor_array_size(item); ++i) {
        auto e = to_value(handle[i], depth + 1);
        if (!e) return e;
        items.push_back(std::move(*e));
      }
      return json::Value::array(std::move(items));
    }
    case CBOR_TYPE_MAP: {
      std::vector<json::Member> members;
      auto* pairs = cbor_map_handle(item);
      for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
        if (!cbor_isa_string(pairs[i].key)) return std::unexpected("CBOR map key is not a text string");
        auto key = text_of(pairs[i].key);
        if (!key) return std::unexpected(key.error());
        // A repeated key fails the whole decode instead of replacing the earlier value or leaving
        // two members of one name.
        for (const auto& m : members) {
          if (m.name == *key) return std::unexpected(fmt::format("duplicate CBOR map key `{}`", *key));
        }
        auto value = to_value(pairs[i].value, depth + 1);
        if (!value) return value;
        members.push_back(json::Member{std::move(*key), std::move(*value), {}});
      }
      return json::Value::object(std::move(members));
    }
    case CBOR_TYPE_TAG: return tagged(item, depth);
    case CBOR_TYPE_FLOAT_CTRL: {
      if (cbor_float_ctrl_is_ctrl(item)) {
        switch (cbor_ctrl_value(item)) {
          case CBOR_CTRL_NULL:
          case CBOR_CTRL_UNDEF: return json::Value();
          case CBOR_CTRL_TRUE: return json::Value::boolean(true);
          case CBOR_CTRL_FALSE: return json::Value::boolean(false);
          default: return std::unexpected("unsupported CBOR simple value");
        }
      }
      const double d = cbor_float_get_float(item);
      if (!std::isfinite(d)) return std::unexpected("CBOR float is not finite");
      // The literal keeps a fraction or exponent, so 2.0 does not turn into the integer 2 on its
      // way through JSON.
      return json::Value::number(float_literal(d));
    }
  }
  return std::unexpected("unsupported CBOR item");
}

}  // namespace

void CborWriter::unsigned_int(std::uint64_t v) { put(out_, [&](auto* b, auto n) { return cbor_encode_uint(v, b, n); }); }
void CborWriter::negative_int(std::uint64_t v) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_negint(v, b, n); });
}
void CborWriter::integer(std::int64_t v) {
  if (v >= 0) {
    unsigned_int(static_cast<std::uint64_t>(v));
  } else {
    // CBOR stores a negative number v as -1 - v, so -5 is written as 4. Adding 1 before negating
    // keeps the smallest int64 from overflowing.
    negative_int(static_cast<std::uint64_t>(-(v + 1)));
  }
}
// Picks the narrowest width that holds the value exactly: 1.5 fits a half, 100000.0 is too large
// for one and takes a single, 0.1 needs the full double.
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
  // NaN needs its own test, since the comparison before it is false for NaN.
  if (static_cast<double>(f) == v || std::isnan(v)) {
    put(out_, [&](auto* b, auto n) { return cbor_encode_single(f, b, n); });
    return;
  }
  put(out_, [&](auto* b, auto n) { return cbor_encode_double(v, b, n); });
}
void CborWriter::boolean(bool v) { put(out_, [&](auto* b, auto n) { return cbor_encode_bool(v, b, n); }); }
void CborWriter::null() { put(out_, [&](auto* b, auto n) { return cbor_encode_null(b, n); }); }
// The head carries the length in bytes, not characters. UTF-8 is not checked here; append does
// that before it calls.
void CborWriter::text(std::string_view s) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_string_start(s.size(), b, n); });
  out_.append(s);
}
void CborWriter::bytes(std::string_view s) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_bytestring_start(s.size(), b, n); });
  out_.append(s);
}
// Writes the count alone; the caller must follow it with exactly that many items.
void CborWriter::array_head(std::size_t size) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_array_start(size, b, n); });
}
// The size counts pairs, so twice as many items must follow, key before value.
void CborWriter::map_head(std::size_t size) {
  put(out_, [&](auto* b, auto n) { return cbor_encode_map_start(size, b, n); });
}
// A tag applies to the next item written, so one must follow directly.
void CborWriter::tag(std::uint64_t t) { put(out_, [&](auto* b, auto n) { return cbor_encode_tag(t, b, n); }); }
void CborWriter::none() {
  tag(kCborTagNone);
  null();
}
void CborWriter::uuid(const std::array<std::uint8_t, 16>& id) {
  tag(kCborTagUuid);
  bytes(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

// Adds to what `out` already holds. On failure the bytes written so far stay there, so the caller
// must discard them; cbor_encode_json does so by using a string of its own.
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
  cbor_load_result result{};
  std::unique_ptr<cbor_item_t, ItemDeleter> item(
      cbor_load(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &result));
  if (!item || result.error.code != CBOR_ERR_NONE) {
    return std::unexpected(fmt::format("malformed CBOR at byte {}", result.error.position));
  }
  // The input must be exactly one item: two encoded values in a row fail here although the first
  // one parsed.
  if (result.read != bytes.size()) return std::unexpected(fmt::format("trailing bytes after CBOR item at byte {}", result.read));
  return to_value(item.get(), 0);
}

// fmt prints the shortest digits that read back as the same double, which for 2.0 is "2", hence
// the added ".0"; "1e+30" stays as it is. Expects a finite value, which to_value checks
// beforehand.
std::string float_literal(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& id) {
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 32 digits and 4
    // hyphens in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

}  // namespace kavro::codec
