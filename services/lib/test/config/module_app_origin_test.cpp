// The origin of a module's web app under a pattern: chains spelled into the
// host innermost first, and every text that would not be one exact origin,
// or would let one chain's host spell another's, refused.

#include "config/module_app_origin.hpp"

#include <gtest/gtest.h>

namespace kavro::config {
namespace {

TEST(ModuleAppOrigin, ChainsBecomeHostsAndNothingElseDoes) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> keys;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases{
      {"loopback child", "http://{module}.localhost:17880", {"kid"}, "http://kid.localhost:17880"},
      {"nested, innermost first", "https://{module}.apps.example", {"a", "b"}, "https://b.a.apps.example"},
      {"underscore and hyphen", "http://{module}.localhost:1", {"my_kid-2"}, "http://my_kid-2.localhost:1"},
      {"no chain", "http://{module}.localhost:1", {}, std::nullopt},
      {"a dot in a key", "http://{module}.localhost:1", {"a.b"}, std::nullopt},
      {"a colon in a key", "http://{module}.localhost:1", {"a:2"}, std::nullopt},
      {"capitals the parser would fold", "http://{module}.localhost:1", {"Kid"}, std::nullopt},
      {"pattern without the placeholder", "http://apps.localhost:1", {"kid"}, std::nullopt},
      {"placeholder twice", "http://{module}.{module}.localhost:1", {"kid"}, std::nullopt},
      {"placeholder in the path", "http://localhost:1/{module}", {"kid"}, std::nullopt},
      {"not http", "ftp://{module}.localhost", {"kid"}, std::nullopt},
      {"default port written", "https://{module}.apps.example:443", {"kid"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module_app_origin(c.pattern, c.keys), c.origin) << c.name;
    if (c.origin) {
      EXPECT_TRUE(is_module_app_origin(c.pattern, c.keys, *c.origin)) << c.name;
      EXPECT_FALSE(is_module_app_origin(c.pattern, {"other"}, *c.origin)) << c.name;
    }
  }
  EXPECT_TRUE(is_some_module_app_origin("https://{module}.apps.example", "https://b.a.apps.example"));
  for (const char* origin : {"https://apps.example", "https://.apps.example", "https://a..b.apps.example",
                             "https://a.apps.example.evil", "http://a.apps.example", "https://A.apps.example"}) {
    EXPECT_FALSE(is_some_module_app_origin("https://{module}.apps.example", origin)) << origin;
  }
  EXPECT_TRUE(valid_module_app_origin_pattern("http://{module}.localhost:17880"));
  EXPECT_FALSE(valid_module_app_origin_pattern("http://localhost:17880"));
}

}  // namespace
}  // namespace kavro::config
