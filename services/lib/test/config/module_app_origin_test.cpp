// The origin of a module's web app under a pattern: chains spelled into the
// host innermost first, and every text that would not be one exact origin,
// or would let one chain's host spell another's, refused; a chain whose host
// a resolver would refuse gets one label that fits.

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

// A browser answers ERR_NAME_NOT_RESOLVED for a label over 63 bytes or a host
// over 253: such a chain gets one label of its own that fits, the same at
// every start, and no other chain's.
TEST(ModuleAppOrigin, EveryChainGetsAHostThatResolves) {
  const std::string pattern = "http://{module}.localhost:1";
  const std::string longest(64, 'a');
  const std::string fits(63, 'a');
  EXPECT_EQ(module_app_origin(pattern, {fits}), "http://" + fits + ".localhost:1");
  // Pinned: the origin keeps a stack's child its sign-in and storage across
  // versions.
  const auto fitted = module_app_origin(pattern, {longest});
  EXPECT_EQ(fitted, "http://" + std::string(40, 'a') + "--fc73cebc523f9236c5fd.localhost:1");
  ASSERT_TRUE(fitted.has_value());
  EXPECT_TRUE(is_module_app_origin(pattern, {longest}, *fitted));
  EXPECT_FALSE(is_module_app_origin(pattern, {fits}, *fitted));
  EXPECT_TRUE(is_some_module_app_origin(pattern, *fitted));
  EXPECT_NE(module_app_origin(pattern, {std::string(63, 'a') + "b"}), fitted);

  // Five keys of 60 bytes make a host of 314 bytes: one label instead, which
  // the chain's root key changes too.
  const std::vector<std::string> deep(5, std::string(60, 'k'));
  auto other_root = deep;
  other_root.front() = std::string(60, 'r');
  const auto deep_origin = module_app_origin(pattern, deep);
  ASSERT_TRUE(deep_origin.has_value());
  EXPECT_TRUE(deep_origin->starts_with("http://" + std::string(40, 'k') + "--")) << *deep_origin;
  EXPECT_EQ(deep_origin->find('.'), deep_origin->rfind(".localhost")) << *deep_origin;
  EXPECT_NE(module_app_origin(pattern, other_root), deep_origin);
  const std::vector<std::string> four(4, std::string(60, 'k'));
  EXPECT_EQ(module_app_origin(pattern, four),
            "http://" + four[0] + "." + four[0] + "." + four[0] + "." + four[0] + ".localhost:1");

  // A pattern whose own host leaves no room for a label gives nothing.
  const std::string crowded = "http://{module}." + std::string(60, 'p') + "." + std::string(60, 'p') + "." +
                              std::string(60, 'p') + "." + std::string(60, 'p') + ".example";
  EXPECT_EQ(module_app_origin(crowded, {"kid"}), std::nullopt);
  EXPECT_EQ(module_app_origin("http://{module}." + std::string(64, 'p') + ".example", {"kid"}), std::nullopt);
}

}  // namespace
}  // namespace kavro::config
