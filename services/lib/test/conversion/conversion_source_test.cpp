// The recorded source of a conversion as the watcher stores it: both JSON
// forms, the refusals, and equality.

#include "conversion/conversion_source.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::conversion {
namespace {

std::string decode_outcome(std::string_view text) {
  json::ReadOptions keep;
  keep.duplicates = json::DuplicateMembers::kKeep;
  auto value = json::read(text, keep);
  if (!value) return "unreadable";
  auto source = decode_conversion_source(*value);
  return source ? json::write_compact(conversion_source_json(*source)) : "error: " + source.error();
}

constexpr std::string_view kGen = R"({"dev":1,"ino":2,"ctime":3,"ctime_ns":4,"mtime":5,"mtime_ns":6})";
constexpr std::string_view kCanonical =
    R"({"path":"a.pdf","sha256":"ab","size":7,"generation":{"dev":1,"ino":2,"ctime":3,"ctime_ns":4,"mtime":5,"mtime_ns":6},"ancestors":[{"dev":1,"ino":2,"ctime":3,"ctime_ns":4,"mtime":5,"mtime_ns":6}]})";

TEST(ConversionSource, DecodesBothFormsAndRefusesBadMembers) {
  const std::string gen(kGen);
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"object", std::string(kCanonical), std::string(kCanonical)},
      {"members in any order, extra ones ignored",
       R"({"extra":true,"ancestors":[)" + gen + R"(],"generation":)" + gen +
           R"(,"size":7,"sha256":"ab","path":"a.pdf"})",
       std::string(kCanonical)},
      {"array forms", R"(["a.pdf","ab",7,[1,2,3,4,5,6],[[1,2,3,4,5,6]]])", std::string(kCanonical)},
      {"largest unsigned and smallest signed",
       R"({"path":"p","sha256":"","size":18446744073709551615,"generation":{"dev":18446744073709551615,"ino":0,"ctime":-9223372036854775808,"ctime_ns":0,"mtime":0,"mtime_ns":0},"ancestors":[]})",
       R"({"path":"p","sha256":"","size":18446744073709551615,"generation":{"dev":18446744073709551615,"ino":0,"ctime":-9223372036854775808,"ctime_ns":0,"mtime":0,"mtime_ns":0},"ancestors":[]})"},
      {"missing member", R"({"path":"a","sha256":"ab","size":7,"generation":)" + gen + "}",
       "error: missing field `ancestors`"},
      {"repeated member",
       R"({"path":"a","path":"b","sha256":"ab","size":7,"generation":)" + gen + R"(,"ancestors":[]})",
       "error: duplicate field `path`"},
      {"negative size", R"({"path":"a","sha256":"ab","size":-1,"generation":)" + gen + R"(,"ancestors":[]})",
       "error: `size` must be an unsigned 64-bit integer"},
      {"fractional size", R"({"path":"a","sha256":"ab","size":7.0,"generation":)" + gen + R"(,"ancestors":[]})",
       "error: `size` must be an unsigned 64-bit integer"},
      {"size past 64 bits",
       R"({"path":"a","sha256":"ab","size":18446744073709551616,"generation":)" + gen + R"(,"ancestors":[]})",
       "error: `size` must be an unsigned 64-bit integer"},
      {"time past signed 64 bits",
       R"({"path":"a","sha256":"ab","size":1,"generation":{"dev":1,"ino":2,"ctime":9223372036854775808,"ctime_ns":4,"mtime":5,"mtime_ns":6},"ancestors":[]})",
       "error: generation: `ctime` must be a signed 64-bit integer"},
      {"ancestor of the wrong length", R"(["a","ab",7,[1,2,3,4,5,6],[[1,2,3,4,5]]])",
       "error: ancestors[0]: invalid length 5, expected struct ConversionGeneration with 6 elements"},
      {"path not a string", R"({"path":1,"sha256":"ab","size":7,"generation":)" + gen + R"(,"ancestors":[]})",
       "error: `path` must be a string"},
      {"not a record", "null", "error: invalid type: null, expected struct ConversionSource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_outcome(c.text), c.want);
  }
}

TEST(ConversionSource, EqualityTakesEveryMember) {
  ConversionSource base{"a.pdf", "ab", 7, {1, 2, 3, 4, 5, 6}, {{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}}};
  EXPECT_TRUE(same_conversion_source(base, base));
  struct Case {
    std::string_view name;
    void (*change)(ConversionSource&);
  };
  const Case cases[] = {
      {"path", [](ConversionSource& s) { s.path = "A.pdf"; }},
      {"digest", [](ConversionSource& s) { s.sha256 = "ac"; }},
      {"size", [](ConversionSource& s) { s.size = 8; }},
      {"file nanoseconds", [](ConversionSource& s) { s.generation.mtime_ns = 7; }},
      {"file inode", [](ConversionSource& s) { s.generation.ino = 9; }},
      {"an ancestor", [](ConversionSource& s) { s.ancestors[1].ctime = 9; }},
      {"one ancestor fewer", [](ConversionSource& s) { s.ancestors.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = base;
    c.change(changed);
    EXPECT_FALSE(same_conversion_source(base, changed));
    EXPECT_FALSE(same_conversion_source(changed, base));
  }
}

TEST(ConversionSource, DigestIsLowerCaseHex) {
  EXPECT_EQ(source_sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kavro::conversion
