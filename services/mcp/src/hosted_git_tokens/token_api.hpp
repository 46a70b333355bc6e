#pragma once
// /api/git/tokens: a signed-in user of a module lists, mints and revokes the
// personal tokens that clone that module's hosted repositories. The rows
// live in the service's own database, where the smart HTTP check reads them,
// each bound to its module and incarnation; only the digest of a token's
// secret part is stored, and the whole token is shown once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "sealing/user_session.hpp"

namespace kavro::hosted_git_tokens {

inline constexpr std::string_view kLiveUserRequired = "a Git token needs a live user access";

// The home-key epoch a token of `module` keeps for its holder: nothing, an
// epoch, or invalid (nothing in `valid`).
struct HomeKeyEpoch {
  bool valid = true;
  std::optional<std::uint64_t> epoch;
  friend bool operator==(const HomeKeyEpoch&, const HomeKeyEpoch&) = default;
};
[[nodiscard]] HomeKeyEpoch token_home_key_epoch(const sealing::UserSession& session, std::string_view module,
                                                const std::optional<std::string>& root_subject);

struct GitTokenContext {
  std::string module;
  std::string incarnation;
  std::string user;
  bool is_admin = false;
  std::uint64_t key_epoch = 0;
  std::optional<std::uint64_t> home_key_epoch;
};

// What the token routes work with: the door and the service's own database.
struct TokenApiState {
  std::shared_ptr<const http_door::DoorState> door;
  db::DbClient service_db;
};

// The caller admitted through the door and confirmed a live, enabled user of
// its module by the user row on the module's system connection; else the
// complete refusal (400 "rejected" kLiveUserRequired, 500 "io_error", or the
// door's own).
[[nodiscard]] boost::asio::awaitable<std::expected<GitTokenContext, http::Response>> open_git_token_context(
    const TokenApiState& state, const sealing::UserSession& user, const http::HeaderMap& headers);

// GET /tokens, POST /tokens, POST /tokens/{id}/revoke on `router`.
void add_git_token_routes(http::Router& router, std::shared_ptr<const TokenApiState> state);

}  // namespace kavro::hosted_git_tokens
