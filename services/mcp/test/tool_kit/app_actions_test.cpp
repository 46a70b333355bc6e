// The app actions' pure parts: the rebuild body check and the short text of
// a child creation failure.

#include "app_api/app_actions.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace kavro::app_api {
namespace {

// Runs tables and built-up logs through three pure functions, with no server or database. A
// rebuild body is first parsed as JSON and then judged against the module name "alpha": a missing
// name is accepted, a different string is told apart from a malformed body, and an unknown member
// spoils even a matching name. The failure texts go from fixed sentences through marker lines to a
// bounded tail, which the last test also checks directly.
TEST(AppActions, RebuildBodies) {
  const struct {
    std::string body;
    RebuildBody expected;
  } cases[] = {
      {"{}", RebuildBody::kAccepted},
      {R"({"module":"alpha"})", RebuildBody::kAccepted},
      {R"({"module":"other"})", RebuildBody::kNotThisModule},
      {R"({"module":5})", RebuildBody::kNotValid},
      {R"({"x":1})", RebuildBody::kNotValid},
      {R"({"module":"alpha","x":1})", RebuildBody::kNotValid},
      {"[]", RebuildBody::kNotValid},
      {"null", RebuildBody::kNotValid},
      {R"("alpha")", RebuildBody::kNotValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The parse result is dereferenced unchecked, so each row must be well-formed JSON; "null" and
    // "[]" are valid JSON of the wrong shape.
    EXPECT_EQ(check_rebuild_body(*json::read(c.body), "alpha"), c.expected);
  }
}

TEST(AppActions, ChildFailureTexts) {
  const std::string not_admin =
      "You cannot create a submodule here. Ask an administrator of this module to create it or give your account "
      "administrator access.";
  const std::string generic =
      "Could not create the module from that repository. Check the module list before trying again.";
  EXPECT_EQ(app_child_failure_text(
                "create_module: administrator_required: your admitted account must administer the parent module"),
            not_admin);
  // The marker sits 900 bytes from either end, so it must be looked for before the text is
  // shortened.
  EXPECT_EQ(app_child_failure_text(std::string(900, 'x') + " administrator_required " + std::string(900, 'y')),
            not_admin);
  EXPECT_EQ(app_child_failure_text("create_module: "), generic);
  EXPECT_EQ(app_child_failure_text(" \n\t "), generic);
  // The explicit length 19 keeps the NUL and what follows; a plain literal would end at "bad".
  EXPECT_EQ(app_child_failure_text(std::string("bad\0byte text here!", 19)), generic);
  EXPECT_EQ(app_child_failure_text(std::string(2000, 'l') + std::string(1, '\0')), generic);
  // The prefix comes off before the length counts: exactly 500 bytes remain and are returned
  // uncut.
  EXPECT_EQ(app_child_failure_text("create_module: " + std::string(500, 'd')), std::string(500, 'd'));
  EXPECT_EQ(app_child_failure_text("no prefix here create_module: x"), "no prefix here create_module: x");
  // The kind of error the log names is no word for the page.
  EXPECT_EQ(app_child_failure_text("create_module: database: a module with key `kid` already exists. Choose a new "
                                   "name. The standard app was not installed."),
            "a module with key `kid` already exists. Choose a new name. The standard app was not installed.");

  std::string log;
  for (int i = 0; i < 60; ++i) log += "  step " + std::to_string(i) + " of the install went fine\n";
  // Each log copy is 2090 bytes, far over the limit, so the result is reduced to the telling
  // lines, trimmed of blanks and the carriage return. "Error: not a marker" is dropped, which
  // shows the match depends on case.
  const auto with_lines = log + "  src/a.ts(1,1): error TS2322: bad type  \r\nError: not a marker\n" + log +
                          "   error: at the start\nBuild failed\n";
  EXPECT_EQ(app_child_failure_text(with_lines),
            "src/a.ts(1,1): error TS2322: bad type\nerror: at the start\nBuild failed");

  // With no marker line to pick, the end of the text is kept behind an ellipsis.
  const auto tail = app_child_failure_text(log + log + "the very end");
  EXPECT_TRUE(tail.starts_with("\xE2\x80\xA6"));
  EXPECT_LE(tail.size(), 500U);
  EXPECT_TRUE(text::is_valid_utf8(tail));
  EXPECT_NE(tail.find("the very e"), std::string::npos);

  std::string many;
  // Twelve lines of 47 or 48 bytes make 566, so the marker lines alone exceed 500 and the earliest
  // must still go.
  for (int i = 0; i < 12; ++i) many += "ERROR: failure number " + std::to_string(i) + " of this build happened\n";
  for (int i = 0; i < 12; ++i) many += "filler line number " + std::to_string(i) + " without any marker in it\n";
  const auto reduced = app_child_failure_text(many + std::string(400, 'z'));
  EXPECT_LE(reduced.size(), 500U);
  EXPECT_TRUE(reduced.starts_with("\xE2\x80\xA6"));
  EXPECT_EQ(reduced.find("number 0 "), std::string::npos);  // absence-marker: structural (the test's own text)
  EXPECT_NE(reduced.find("number 11 "), std::string::npos);
}

TEST(AppActions, TailsCutOnCharacterBoundaries) {
  // Three-byte characters: a start inside one moves to the next whole one.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xE2\x82\xAC";  // 1200 bytes
  // The ellipsis takes 3 of the 500 bytes, leaving 497. 1200 - 497 = 703 falls inside a character,
  // so the start moves to 705 and 495 + 3 = 498 bytes result.
  const auto tail = bounded_text_tail(text);
  EXPECT_LE(tail.size(), 500U);
  EXPECT_TRUE(text::is_valid_utf8(tail));
  // One byte over the limit costs four letters, since the ellipsis needs room too: 3 + 497 = 500.
  const auto ascii = bounded_text_tail(std::string(501, 'a'));
  EXPECT_EQ(ascii, "\xE2\x80\xA6" + std::string(497, 'a'));
}

}  // namespace
}  // namespace kavro::app_api
