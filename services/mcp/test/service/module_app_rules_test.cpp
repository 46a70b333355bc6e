// The module app endpoints' pure rules: the per-module endpoint's path
// reading, the icon upload check and the module name rules.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_api/module_endpoint.hpp"
#include "app_api/module_icons.hpp"
#include "app_api/module_info.hpp"

namespace kavro::app_api {
namespace {

// Each path must split into child keys, the mount path those keys spell and the endpoint left
// over. An empty key list in a case stands for a refusal.
TEST(ModuleEndpointPath, KeysMountAndEndpointAreReadAsTheyStand) {
  struct Case {
    std::string path;
    std::vector<std::string> keys;  // empty: refused
    std::string mount;
    std::string endpoint;
  };
  // The mount path is rebuilt, not cut out: "//modules/a/mcp" gives "/modules/a" with one leading
  // slash. Keys stay encoded, so "A%2Fb" is one key and its slash does not split the path. In the
  // well-known form the endpoint wraps around the mount: prefix, then "/modules/a", then "/mcp"
  // yields prefix plus "/mcp".
  const std::vector<Case> cases{
      {"/modules/a/mcp", {"a"}, "/modules/a", "/mcp"},
      {"//modules/a/mcp", {"a"}, "/modules/a", "/mcp"},
      {"/modules/a/modules/b/token", {"a", "b"}, "/modules/a/modules/b", "/token"},
      {"/modules/A%2Fb/register", {"A%2Fb"}, "/modules/A%2Fb", "/register"},
      {"/modules/a/.well-known/oauth-protected-resource/mcp",
       {"a"},
       "/modules/a",
       "/.well-known/oauth-protected-resource/mcp"},
      {"/.well-known/oauth-protected-resource/modules/a/mcp",
       {"a"},
       "/modules/a",
       "/.well-known/oauth-protected-resource/mcp"},
      {"/.well-known/oauth-protected-resource/modules/a", {"a"}, "/modules/a", "/.well-known/oauth-protected-resource"},
      {"/.well-known/oauth-authorization-server/modules/a/modules/b",
       {"a", "b"},
       "/modules/a/modules/b",
       "/.well-known/oauth-authorization-server"},
      // The "/mcp" suffix moves only with the protected resource.
      {"/.well-known/oauth-authorization-server/modules/a/mcp", {}, "", ""},
      {"/.well-known/oauth-authorization-server/modules/", {}, "", ""},
      {"/modules/a", {}, "", ""},
      {"/modules/a/", {}, "", ""},
      {"/modules/a/mcp/", {}, "", ""},
      {"/modules//mcp", {}, "", ""},
      {"/modules", {}, "", ""},
      {"/mcp", {}, "", ""},
      {"/modules/a/modules/", {}, "", ""},
      {"/modules/a/authorize/x", {}, "", ""},
      {"", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parsed = parse_module_endpoint_path(c.path);
    if (c.keys.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is when a value is
      // present to dereference.
      EXPECT_FALSE(parsed.has_value()) << parsed->endpoint_path;
      continue;
    }
    // A fatal check, because the next three lines dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->keys, c.keys);
    EXPECT_EQ(parsed->mount_path, c.mount);
    EXPECT_EQ(parsed->endpoint_path, c.endpoint);
  }
}

TEST(ModuleIcon, TheDeclaredTypeMustBeTheDetectedKind) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const std::string jpeg("\xff\xd8\xff", 3);
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "RIFF".
  const std::string webp("RIFF\0\0\0\0WEBP", 12);
  struct Case {
    const char* name;
    std::string type;
    std::string bytes;
    bool accepted;
  };
  // The limit is inclusive: 262144 is 256 * 1024, made of the 8 signature bytes and 262136
  // fillers, and one filler more is refused. The type is compared exactly, so "image/jpg" and
  // "image/PNG" fail even with matching bytes.
  const std::vector<Case> cases{
      {"png", "image/png", png, true},
      {"jpeg of three bytes", "image/jpeg", jpeg, true},
      {"webp", "image/webp", webp, true},
      {"262144 bytes", "image/png", png + std::string(262144 - 8, 'x'), true},
      {"262145 bytes", "image/png", png + std::string(262145 - 8, 'x'), false},
      {"jpeg declared as png", "image/png", jpeg + "x", false},
      {"nonstandard jpeg name", "image/jpg", jpeg, false},
      {"upper case", "image/PNG", png, false},
      {"empty", "image/png", "", false},
      {"seven PNG bytes", "image/png", png.substr(0, 7), false},
      {"RIFF that is not WEBP", "image/webp", std::string("RIFF\0\0\0\0WAVE", 12), false},
      {"no declared type", "", png, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_icon_image(c.type, c.bytes);
    EXPECT_EQ(checked.has_value(), c.accepted);
    // On success the result carries the bytes unchanged; the refusals share one message whatever
    // their cause.
    if (checked) {
      EXPECT_EQ(*checked, c.bytes);
    } else {
      EXPECT_EQ(checked.error(), "Choose a PNG, JPEG or WebP image, at most 256 KB.");
    }
  }
}

TEST(ModuleName, BlankLongAndControlNamesAreRefused) {
  std::string wide;
  // Each round appends one character of four bytes, 1024 bytes in the end, so a limit counted in
  // bytes would wrongly refuse this name.
  for (int i = 0; i < 256; ++i) wide += "\xf0\x9f\x8c\xb3";
  struct Case {
    const char* name;
    std::string text;
    int status;
  };
  // Status 0 means accepted. U+0085 and U+009F are control characters in two-byte form, and U+00A0
  // is the first code point past that range, so it passes inside a name. The byte 0xFF cannot
  // occur in UTF-8.
  const std::vector<Case> cases{
      {"plain", "Docs", 0},
      {"surrounded by blanks", "  Docs  ", 0},
      {"256 four-byte characters", wide, 0},
      {"257 one-byte characters", std::string(257, 'a'), 400},
      {"empty", "", 400},
      {"blanks only", " \t\u3000", 400},
      {"tab", "a\tb", 400},
      {"line feed", "a\nb", 400},
      {"delete", "a\x7f", 400},
      {"U+0085", "a\xc2\x85", 400},
      {"U+009F", "a\xc2\x9f", 400},
      {"U+00A0 inside", "a\xc2\xa0z", 0},
      {"not UTF-8", "a\xff", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_module_name(c.text), c.status);
  }
}

}  // namespace
}  // namespace kavro::app_api
