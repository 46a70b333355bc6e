#pragma once
// Issued, not yet exchanged authorization codes, in memory only: the
// authorize step inserts, the token endpoint takes (a code is consumed by
// its first presentation, whatever the outcome), the sweep drops expired
// ones. The lock is held for one map operation only, never across a wait,
// so a blocking mutex serves.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sealing/user_session.hpp"

namespace kavro::oauth {

// How long a code may wait for its exchange.
inline constexpr std::chrono::seconds kAuthorizationCodeLifetime{300};

struct AuthorizationCodeGrant {
  sealing::UserSession grant;
  std::string client_id;
  std::string redirect_uri;
  std::string resource;         // the request's resource, resolved to the MCP resource address
  std::string issued_resource;  // the MCP resource address when the code was issued
  std::optional<std::string> code_challenge;
  std::optional<std::string> code_challenge_method;
  std::chrono::steady_clock::time_point expires_at;
};

class AuthorizationCodeTable {
 public:
  void insert(std::string code, AuthorizationCodeGrant grant);
  // Removes and returns the entry; nothing when there is none.
  [[nodiscard]] std::optional<AuthorizationCodeGrant> take(std::string_view code);
  // Drops entries whose expiry is not later than `now`; how many went.
  std::size_t remove_expired(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AuthorizationCodeGrant, std::less<>> codes_;
};

}  // namespace kavro::oauth
