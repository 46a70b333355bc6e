#pragma once
// The database side of the authorization server tests, loaded once per
// program: a root module database with the kernel schema and a registry
// (module:root, module:docs-mod keyed "docs"), and the docs module's own
// database with the kernel too. Tests add accounts of their own.

#include <string>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "db_front.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::test {

struct OAuthWorld {
  TestDatabase root;  // the root module's database; its db name is the stage
  TestDatabase docs;  // ns docs-mod, same stage
  config::EnvConfig settings;
  db::DbClient root_client;
};

const OAuthWorld& oauth_world();

inline constexpr const char* kTestOrigin = "https://kavro.test";
inline constexpr const char* kTestSecret = "test-client-secret";
inline constexpr const char* kTestClient = "first-party";

// The authorization state of the root endpoints over a database (the
// world's by default; without one for tests that touch no database). The
// public origin is kTestOrigin with a trailing slash, which the resource
// address must not keep.
oauth::AuthorizationState state_over(config::EnvConfig settings, db::DbClient root_client);
oauth::AuthorizationState world_state();
oauth::AuthorizationState offline_state();

// Creates an enabled person with this password in `where` ("user:<id>").
void add_person(const TestDatabase& where, std::string_view id, std::string_view email, std::string_view password);

}  // namespace kavro::test
