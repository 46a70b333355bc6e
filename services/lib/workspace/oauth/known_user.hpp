#pragma once
// Binding a signed-in session to the module a request names (the
// `kavro-module` header, else the session's own module): admission opens a
// RequestSession there as the person's principal. The strict mode (known
// user) also requires that the target already holds the person's same-ID
// projection, current and active, and never provisions one.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "request/request_session.hpp"
#include "sealing/user_session.hpp"

namespace kavro::oauth {

struct KnownUserInputs {
  db::DbClient root_client;    // reads the registry
  config::EnvConfig settings;  // its namespace must be the registry root for root sessions
  std::string stage;
  std::string registry_root;
};

// The admitted session (the caller ends it), or the refusal: 400 for a bad
// header, 403 with an empty body for an invalid session module or an app
// target the request does not match, else the binding failure's answer.
// `companion`: reads sent with the session's attestation, whose answers the
// session holds for the request's first reads of them (a session entering a
// descendant of its own module sends them later, each on its own).
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> ensure_known_user(
    const KnownUserInputs& inputs, const http::HeaderMap& headers, const sealing::UserSession& user, bool known_user,
    const request::CompanionReads* companion = nullptr);

}  // namespace kavro::oauth
