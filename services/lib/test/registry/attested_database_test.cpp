// The scope check of an attested session: every fact must be present and
// exact, and the first that is not is the one reported.

#include "registry/attested_database.hpp"

#include <gtest/gtest.h>

namespace kavro::registry {
namespace {

TEST(AttestedDatabase, ReportsTheFirstMismatch) {
  const AttestedDatabase exact{"m", "m", "main", "main"};
  struct Case {
    std::string name;
    AttestedDatabase attested;
    std::string want;  // "" = accepted
  };
  const Case cases[] = {
      {"exact", exact, ""},
      {"both differ", {"x", "m", "draft", "main"}, "module session namespace mismatch: expected `m`, got `x`"},
      {"all absent", {}, "module session namespace mismatch: expected `m`, got `NONE`"},
      {"session namespace",
       {"m", "m2", "main", "main"},
       "module session session namespace mismatch: expected `m`, got `m2`"},
      {"database with a blank",
       {"m", "m", "main ", "main"},
       "module session database mismatch: expected `main`, got `main `"},
      {"session database absent",
       {"m", "m", "main", std::nullopt},
       "module session session database mismatch: expected `main`, got `NONE`"},
      // The text NONE is an ordinary value (absent facts are refused below).
      {"NONE is no value", {"NONE", "NONE", "NONE", "NONE"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool none_case = c.name == "NONE is no value";
    auto r = check_attested_database(c.attested, none_case ? "NONE" : "m", none_case ? "NONE" : "main");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<module::substrate::SessionMismatch>());
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  EXPECT_FALSE(check_attested_database(AttestedDatabase{}, "NONE", "NONE"));
}

}  // namespace
}  // namespace kavro::registry
