/*
 * Checks the configuration's rules on parsed JSON values, without touching files. Shape checks
 * decide whether a value may be a module configuration at all, identity functions read and set its
 * module and incarnation, and the written form turns it into the bytes that go to disk. The cases
 * are mostly tables of JSON text, each parsed by one helper before the function under test sees
 * it.
 */
#include "module/module_config_format.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "json/reader.hpp"
#include "module/git_settings_shape.hpp"

namespace kavro::module {
namespace {

// A parse failure is recorded without ending the test, and a default value is returned so that the
// remaining cases of a table still run.
json::Value parse(std::string_view text) {
  auto v = json::read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ConfigKeysCheck, AcceptsOnlyTheKnownShape) {
  struct Case {
    std::string_view name, json;
    bool want;
  };
  // Member names form a closed set at the top level and inside configure and reported, so one
  // unknown name rejects the whole value. A report counts only with generated as the boolean true:
  // false, the text "true" and absence are all rejected. Empty identity strings pass here,
  // although they do not count as an identity.
  const Case cases[] = {
      {"empty object", R"({})", true},
      {"identity and git", R"({"configure":{"module":"m","incarnation":"i","git":{"branch":"main"}}})", true},
      {"empty identity texts are still strings", R"({"configure":{"module":"","incarnation":""}})", true},
      {"generated report", R"({"reported":{"generated":true,"basis":1,"values":[{}],"edit_in":null}})", true},
      {"not an object", R"([])", false},
      {"unknown top-level member", R"({"configure":{},"extra":1})", false},
      {"configure not an object", R"({"configure":[]})", false},
      {"unknown configure member", R"({"configure":{"name":"x"}})", false},
      {"module not a string", R"({"configure":{"module":7}})", false},
      {"incarnation null", R"({"configure":{"incarnation":null}})", false},
      {"git of the wrong shape", R"({"configure":{"git":{"branch":null}}})", false},
      {"reported without generated", R"({"reported":{"basis":{}}})", false},
      {"reported generated false", R"({"reported":{"generated":false}})", false},
      {"reported generated as text", R"({"reported":{"generated":"true"}})", false},
      {"unknown reported member", R"({"reported":{"generated":true,"note":1}})", false},
      {"reported not an object", R"({"reported":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_keys_check(parse(c.json)), c.want);
  }
}

TEST(GitSettingsShape, MemberTypesAndExactNames) {
  struct Case {
    std::string_view name, json;
    bool want;
  };
  // Null is accepted for upstream, upstream_branch and repository_connection, but not for branch.
  // Names match by exact letter case, and connections must map names to strings.
  const Case cases[] = {
      {"empty", R"({})", true},
      {"all members",
       R"({"branch":"main","repository":"r","connections":{"a":"b"},"upstream":null,"directory":"d",)"
       R"("upstream_branch":null,"upstream_connection":"c","repository_connection":null})",
       true},
      {"empty connections", R"({"connections":{}})", true},
      {"numeric connection", R"({"connections":{"a":1}})", false},
      {"connections not an object", R"({"connections":["a"]})", false},
      {"branch null", R"({"branch":null})", false},
      {"repository number", R"({"repository":1})", false},
      {"upstream number", R"({"upstream":1})", false},
      {"name in other letter case", R"({"Branch":"main"})", false},
      {"not an object", R"("main")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(module::is_git_settings_shape(parse(c.json)), c.want);
  }
}

// Works without a shape check first: a missing or mistyped configure gives no identity, not an
// error. Having half of the pair counts as having none.
TEST(IdentityFromConfig, NeedsBothTextsNonEmpty) {
  struct Case {
    std::string_view name, json;
    bool present;
  };
  const Case cases[] = {
      {"both", R"({"configure":{"module":"m","incarnation":"i"}})", true},
      {"module only", R"({"configure":{"module":"m"}})", false},
      {"empty incarnation", R"({"configure":{"module":"m","incarnation":""}})", false},
      {"no configure", R"({})", false},
      {"configure not an object", R"({"configure":"m"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = identity_from_config(parse(c.json));
    EXPECT_EQ(id.has_value(), c.present);
    if (id) {
      EXPECT_EQ(*id, (RecordedIdentity{"m", "i"}));
    }
  }
}

TEST(SetConfigIdentity, ReplacesTheIdentityAndKeepsEverythingElse) {
  // Starts with an old module and no incarnation, so one call must both replace a member and add
  // one, while git and the report survive.
  auto config = parse(R"({"reported":{"generated":true},"configure":{"git":{"branch":"b"},"module":"old"}})");
  set_config_identity(config, "m", "i");
  EXPECT_TRUE(config_keys_check(config));
  EXPECT_EQ(config, parse(R"({"reported":{"generated":true},"configure":{"git":{"branch":"b"},"module":"m",)"
                          R"("incarnation":"i"}})"));

  // A value that is not an object is not refused: it is replaced by a new object holding just the
  // identity.
  json::Value not_object = json::Value::string("x");
  set_config_identity(not_object, "m", "i");
  EXPECT_EQ(not_object, parse(R"({"configure":{"module":"m","incarnation":"i"}})"));
}

TEST(ModuleConfigWrittenForm, IndentedSortedWithOneFinalLineBreak) {
  // The input is out of order at each level, so sorting must reach objects inside arrays, while
  // array elements keep their order. The number 1.50 must keep its final zero, so numbers are
  // written as they were read. The é stays as it is, and the line break in the string is escaped
  // again.
  auto config = parse(R"({"reported":{"values":[1,{"z":[],"a":{}},"é\n"],"generated":true,"basis":1.50},)"
                      R"("configure":{"module":"m","incarnation":"i","git":{}}})");
  EXPECT_EQ(module_config_written_form(config),
            "{\n"
            "  \"configure\": {\n"
            "    \"git\": {},\n"
            "    \"incarnation\": \"i\",\n"
            "    \"module\": \"m\"\n"
            "  },\n"
            "  \"reported\": {\n"
            "    \"basis\": 1.50,\n"
            "    \"generated\": true,\n"
            "    \"values\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": {},\n"
            "        \"z\": []\n"
            "      },\n"
            "      \"é\\n\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
  // Empty objects and arrays stay on one line, and the final line break is still added.
  EXPECT_EQ(module_config_written_form(json::Value::object({})), "{}\n");
}

}  // namespace
}  // namespace kavro::module
