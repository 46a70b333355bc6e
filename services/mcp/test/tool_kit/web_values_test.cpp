/*
 * Checks the limits of the text, address and token-list rules, the unwrapping of JSON held in a
 * string, and the error body for a bad path. The first two tests walk tables of inputs and
 * expected answers, and the last compares whole response bodies. The unwrapping test reads each
 * input into a JSON value, passes it on by pointer and compares the compact output. The tests
 * share no state and can run in any order.
 */
#include "web_api/web_values.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "web_api/module_api_relay.hpp"

namespace kavro::web_api {
namespace {

TEST(WebValues, TextAddressAndListChecks) {
  const struct {
    std::string text;
    bool plain;
    bool address;
  } texts[] = {
      {std::string(8192, 's'), true, false},
      {std::string(8193, 's'), false, false},
      {"", true, false},
      {"with\ttab", false, false},
      {"with space", true, false},
      {"c1\xC2\x85", false, false},
      {"not utf-8 \xff", false, false},
      {"http://", true, true},
      {"https://", true, true},
      {"https://example.com/mcp?x=1", true, true},
      {"HTTPS://example.com", true, false},
      {"ftp://example.com", true, false},
      {"https://exa mple.com", true, false},
      {"https://example.com/\xE3\x80\x80", true, false},
      {"https://" + std::string(2040, 'a'), true, true},
      {"https://" + std::string(2041, 'a'), true, false},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text.substr(0, 40));
    EXPECT_EQ(is_plain_text_value(t.text), t.plain);
    EXPECT_EQ(is_http_address(t.text), t.address);
  }

  // An empty list passes and so do repeated items, but one empty item fails the whole list. The
  // limits are 64 items and 128 characters an item.
  const struct {
    std::vector<std::string> items;
    bool ok;
  } lists[] = {
      {{}, true},
      {std::vector<std::string>(64, "a"), true},
      {std::vector<std::string>(65, "a"), false},
      {{std::string(128, 'x')}, true},
      {{std::string(129, 'x')}, false},
      {{"ok", ""}, false},
      {{"two words"}, false},
      {{"tab\t"}, false},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.items.size());
    EXPECT_EQ(is_token_list(l.items), l.ok);
  }
}

TEST(ModuleApiBody, JsonTextIsUnwrapped) {
  // A top-level string whose text is itself JSON is replaced by the parsed value, one level deep:
  // "\"inner\"" becomes "inner". Other text and the empty string stay strings, and strings inside
  // an array or object are left alone.
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {R"("[1,2,{\"a\":true}]")", R"([1,2,{"a":true}])"},
      {R"("plain words")", R"("plain words")"},
      {R"("\"inner\"")", R"("inner")"},
      {R"("")", R"("")"},
      {R"([1,"2"])", R"([1,"2"])"},
      {R"({"a":"[1]"})", R"({"a":"[1]"})"},
      {"null", "null"},
      {"12.5", "12.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto value = json::read(c.value);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::write_compact(module_api_body_value(&*value)), c.expected);
  }
}

TEST(WebValues, BadPathAddsTheUncertainSuffixOnce) {
  const auto certain = bad_path_error("the path is outside the module", false);
  EXPECT_EQ(certain.status, 400);
  EXPECT_EQ(certain.body, R"({"ok":false,"error":"the path is outside the module","code":"bad_path"})");
  // The message already ends in a full stop, and the suffix must follow it without a second one.
  const auto uncertain = bad_path_error("the write failed.", true);
  EXPECT_EQ(uncertain.body,
            R"({"ok":false,"error":"the write failed. Completion is uncertain; inspect effects before retrying.",)"
            R"("code":"bad_path"})");
}

}  // namespace
}  // namespace kavro::web_api
