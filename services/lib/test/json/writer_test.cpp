/*
 * Checks the JSON writers from the bottom up: escaping of one string, a streaming writer driven
 * call by call, and functions that print a whole parsed tree. Trees are written compact or
 * indented, each either in stored member order or sorted by the bytes of the names.
 */
#include "json/writer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/pretty_writer.hpp"
#include "json/reader.hpp"

namespace kavro::json {
namespace {

TEST(CanonicalString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  // Only the quote, the backslash and the controls below 0x20 are escaped. The control case passes
  // its length, 3, because its first byte is NUL and would otherwise end the string.
  const Case cases[] = {
      {"solidus stays", "a/b", R"("a/b")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls in lower-case hex", std::string("\x00\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
      {"DEL and non-ASCII raw", "\x7f\xc3\xa9\xe2\x80\xa8", "\"\x7f\xc3\xa9\xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CompactWriter, WritesRecordsInTheOrderGiven) {
  std::string out;
  CompactWriter w(out);
  w.begin_object();
  w.key("z");
  w.u64(18446744073709551615ull);
  w.key("a");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.boolean(false);
  w.i64(-7);
  w.end_array();
  w.key("s");
  w.string("x");
  w.end_object();
  // The caller makes no separator calls: the writer places commas and colons itself, also after
  // empty containers.
  EXPECT_EQ(out, R"({"z":18446744073709551615,"a":[{},[],null,false,-7],"s":"x"})");
}

TEST(TreeWriters, StoredOrderAndByteOrderRoundTrip) {
  const std::string doc = " { \"b\" : [ 1.50 , {\"\xc3\xa9\":1,\"Z\":2,\"a\":3} ] , \"a\" : \"\\u002f\" } ";
  auto v = read(doc);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), "{\"b\":[1.50,{\"\xc3\xa9\":1,\"Z\":2,\"a\":3}],\"a\":\"/\"}");
  // Sorting goes by byte value and reaches nested objects: Z is 0x5a, a is 0x61 and é starts with
  // 0xc3.
  EXPECT_EQ(write_sorted(*v), "{\"a\":\"/\",\"b\":[1.50,{\"Z\":2,\"a\":3,\"\xc3\xa9\":1}]}");
  // Writing what was read gives a document that reads back to the same tree.
  auto again = read(write_compact(*v));
  ASSERT_TRUE(again.has_value());
  // Dropping the white space moved the values, so equality does not take positions into account.
  EXPECT_EQ(*again, *v);
}

TEST(PrettyWriters, IndentInStoredOrderOrInByteOrder) {
  auto v = read(R"({"b":[1,{"z":null,"a":"\u00e9"}],"a":{},"c":[]})");
  ASSERT_TRUE(v.has_value());
  // Empty containers stay on one line, and no line feed follows the last brace.
  EXPECT_EQ(write_pretty(*v),
            "{\n  \"b\": [\n    1,\n    {\n      \"z\": null,\n      \"a\": \"\u00e9\"\n    }\n  ],\n"
            "  \"a\": {},\n  \"c\": []\n}");
  EXPECT_EQ(write_pretty_sorted(*v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"a\": \"\u00e9\",\n      \"z\": null\n    }\n  ],\n"
            "  \"c\": []\n}");
}

}  // namespace
}  // namespace kavro::json
