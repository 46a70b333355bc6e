#pragma once
// The database side of the endpoint tests, made once per program: a root
// module database with the kernel schema and its registry row, and people
// the tests add. The state is the one the service builds from its settings.

#include <optional>
#include <string>
#include <string_view>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "db_front.hpp"
#include "oauth/authorization_state.hpp"
#include "sealing/user_session.hpp"

namespace kavro::test {

inline constexpr const char* kAuthOrigin = "https://kavro.test";
inline constexpr const char* kAuthClient = "first-party";
inline constexpr const char* kAuthSecret = "a-test-secret-of-at-least-32-bytes-long";

// The registry holds the root and module `docs-mod` (key "docs") below it,
// whose own database (same stage) has the kernel too.
struct AuthWorld {
  TestDatabase root;
  TestDatabase docs;
  config::EnvConfig settings;
  db::DbClient root_client;
};

const AuthWorld& auth_world();

// The service's authorization state over the world's database, with the
// web app at `app_origin` when one is given.
oauth::AuthorizationState auth_state(std::optional<std::string> app_origin = std::nullopt);

// An enabled person "user:<id>" with this e-mail and password.
void add_account(const TestDatabase& where, std::string_view id, std::string_view email, std::string_view password,
                 bool must_reset = false);

// A signed-in session of a fresh person (sign_in_user, root module).
sealing::UserSession signed_in_person(std::string_view id);

}  // namespace kavro::test
