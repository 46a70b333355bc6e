/*
 * Pins the base64 and CBOR codecs to exact output and checks which malformed input they refuse.
 * Encoding cases start as JSON text, pass through the JSON reader and the encoder, and are
 * compared as hex. Decoding cases go the other way, from hex or hand-written CBOR to JSON text
 * with sorted keys, so the order of keys in a map cannot affect the comparison.
 */
#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/cbor.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::codec {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned char because a plain char may be negative from 0x80 up, and its shifted value
  // would then index before the table. 0xfb gives 15 and 11, so "fb".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  // Takes whole pairs of digits only; an odd last digit is dropped without an error.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

json::Value parse(std::string_view text) {
  auto v = json::read(text);
  EXPECT_TRUE(v.has_value()) << text;
  // Goes on with a default value after a failed read, so the test records the failure without
  // dereferencing an empty result.
  return v ? *v : json::Value();
}

TEST(Base64, StandardAndUrlSafe) {
  struct Case {
    std::string bytes, standard, url;
  };
  // One to four bytes cover each padding length. The last row's bits split into 62, 63, 62, 63,
  // the two positions where the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
  }
  // "Zh==" would give the same byte as "Zg==", but its unused low bits are not zero. Refusing it
  // leaves one accepted spelling per value.
  for (auto bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm9v YQ=="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  for (auto bad : {"Zg==", "+/+/", "Z", "Zh"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

TEST(Cbor, ShortestForms) {
  struct Case {
    std::string_view json;
    std::string_view cbor;
  };
  // Integers up to 23 fit in the first byte, and 24 needs one more. Negatives store -1 - n, so
  // -1000 is written as 999, 03e7. Floats take the narrowest width that keeps their value: half
  // for 1.5, single for 100000.0, double for 1.1. Map keys are ordered by their text, a, aa, b,
  // and not by length.
  const Case cases[] = {
      {"0", "00"},
      {"23", "17"},
      {"24", "1818"},
      {"100000", "1a000186a0"},
      {"18446744073709551615", "1bffffffffffffffff"},
      {"-1", "20"},
      {"-1000", "3903e7"},
      {"-9223372036854775808", "3b7fffffffffffffff"},
      // Below the signed 64-bit range major type 1 is still exact: a float
      // would read back as -18446744073709551616.
      {"-9223372036854775809", "3b8000000000000000"},
      {"-18446744073709551615", "3bfffffffffffffffe"},
      {"-18446744073709551616", "3bffffffffffffffff"},
      {"-18446744073709551617", "fadf800000"},
      {"1.5", "f93e00"},
      {"0.0", "f90000"},
      {"-0.0", "f98000"},
      {"65504.0", "f97bff"},
      {"5.960464477539063e-8", "f90001"},  // smallest half subnormal
      {"0.00006103515625", "f90400"},      // smallest half normal
      {"100000.0", "fa47c35000"},
      {"3.4028234663852886e38", "fa7f7fffff"},
      {"1.1", "fb3ff199999999999a"},
      {"1e300", "fb7e37e43c8800759c"},
      {"null", "f6"},
      {"true", "f5"},
      {"false", "f4"},
      {"\"u1\"", "627531"},
      {"[1,[2,3]]", "8201820203"},
      {"{\"b\":1,\"a\":2,\"aa\":3}",
       "a3616102626161036162"
       "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    auto bytes = cbor_encode_json(parse(c.json));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(hex(*bytes), c.cbor);
  }
}

TEST(Cbor, DecodesServerTagsAndRefusesWhatJsonCannotHold) {
  // {"none": NONE, "id": UUID 0102…10}
  std::string bytes;
  CborWriter w(bytes);
  // The head announces two pairs, so exactly two keys with their values must follow.
  w.map_head(2);
  w.text("none");
  w.none();
  w.text("id");
  w.uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  auto v = cbor_decode_json(bytes);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json::write_sorted(*v), R"({"id":"01020304-0506-0708-090a-0b0c0d0e0f10","none":null})");

  EXPECT_EQ(json::write_sorted(*cbor_decode_json(unhex("f93e00"))), "1.5");
  EXPECT_EQ(json::write_sorted(*cbor_decode_json(unhex("3bffffffffffffffff"))), "-18446744073709551616");
  EXPECT_FALSE(cbor_decode_json(unhex("a2616101616102")).has_value());                            // repeated key
  EXPECT_FALSE(cbor_decode_json(unhex("f5f5")).has_value());                                      // trailing item
  EXPECT_FALSE(cbor_decode_json(unhex("62ffff")).has_value());                                    // text not UTF-8
  EXPECT_FALSE(cbor_decode_json(unhex("f97c00")).has_value());                                    // infinity
  EXPECT_FALSE(cbor_decode_json(unhex("1a0001")).has_value());                                    // truncated
  // 0x81 opens an array of one item, so this is 300 arrays nested around a zero.
  EXPECT_FALSE(cbor_decode_json(std::string(300, '\x81') + std::string(1, '\x00')).has_value());  // too deep

  // Round trip of every JSON type.
  const auto doc = parse(R"({"a":[1,-2,2.5,"x",null,true,{"k":false}],"b":"\u00e9"})");
  auto back = cbor_decode_json(*cbor_encode_json(doc));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json::write_sorted(*back), json::write_sorted(doc));
}

}  // namespace
}  // namespace kavro::codec
