// GET /api/app/{module}/credential-home against the built kavro_mcp over the
// module app tree: the home of a root account, of a local account two
// levels down, and of a linked account, with their mount paths.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_api/credential_home.hpp"
#include "module_app_world.hpp"
#include "oauth_world.hpp"

namespace kavro::app_api {
namespace {

using njson = nlohmann::json;
using test::app_call;
using test::module_app_world;
using test::value_of;

njson home_of(const std::string& module, const std::string& bearer) {
  const auto got = app_call("GET", "/api/app/" + module + "/credential-home", bearer);
  EXPECT_EQ(got.status, 200) << got.body;
  return got.status == 200 ? njson::parse(got.body) : njson();
}

TEST(CredentialHome, RootLocalAndLinkedAccounts) {
  const auto& w = module_app_world();
  const auto root_incarnation = value_of(w.registry, "RETURN <string>module:root.incarnation;");
  EXPECT_EQ(home_of("root", w.bearer("ada")), (njson{{"status", "resolved"},
                                                     {"module", "root"},
                                                     {"incarnation", root_incarnation},
                                                     {"name", "Root"},
                                                     {"key", "root"},
                                                     {"mount", "/"}}));

  // A local account of beta (under alpha) is at home there.
  test::add_person(w.beta, "bo", "bo@example.org", "bo password");
  const auto beta = home_of("beta", w.bearer_in("bo", "beta"));
  EXPECT_EQ(beta["status"], "resolved");
  EXPECT_EQ(beta["module"], "beta");
  EXPECT_EQ(beta["key"], "b");
  EXPECT_EQ(beta["mount"], "/modules/a/modules/b/");
  EXPECT_EQ(beta["incarnation"], value_of(w.registry, "RETURN <string>module:beta.incarnation;"));

  // lee's account in alpha links to rho's of the root (an account of its
  // own: a link makes it the linked person's identity in alpha).
  value_of(w.registry,
           "CREATE user:rho CONTENT object::extend((SELECT * OMIT id FROM ONLY user:max), { email: "
           "'rho@example.org', name: 'rho', home_key: 'rho', root_subject: 'user:rho' }); RETURN true;");
  test::add_person(w.alpha, "lee", "lee@example.org", "lee password");
  value_of(w.alpha, "UPDATE user:lee SET root_subject = 'user:rho'; RETURN true;");
  const auto linked = home_of("alpha", w.bearer_in("lee", "alpha"));
  EXPECT_EQ(linked["module"], "root");
  EXPECT_EQ(linked["mount"], "/");

  EXPECT_EQ(app_call("GET", "/api/app/root/credential-home", "").status, 401);
  EXPECT_EQ(app_call("GET", "/api/app/Bad/credential-home", w.bearer("ada")).status, 400);
}

TEST(CredentialHome, MountPathsAndTheUnavailableAnswer) {
  EXPECT_EQ(app_api::home_mount_path({}), "/");
  EXPECT_EQ(app_api::home_mount_path({"a", "b"}), "/modules/a/modules/b/");
  EXPECT_FALSE(app_api::home_mount_path({"a", "B"}));
  EXPECT_EQ(app_api::home_mount_path({"a", ""}), std::nullopt);
}

}  // namespace
}  // namespace kavro::app_api
