#pragma once
// UserSession, one signed-in user of one module database, and the two small
// records it carries: the database sign-in credential (SealedCred) and the
// web-app target (AppTarget). Access, refresh and browser tokens seal it.

#include <cstdint>
#include <optional>
#include <string>

namespace kavro::sealing {

// What lets the server sign the principal in to the database again.
struct SealedCred {
  std::string access;  // the record access method, "user" for people
  std::string email;
  std::string password;
  bool operator==(const SealedCred&) const = default;
};

struct AppTarget {
  std::string module;
  std::string stage;
  std::string incarnation;
  bool operator==(const AppTarget&) const = default;
};

struct UserSession {
  std::optional<std::uint64_t> home_key_epoch;  // linked accounts only
  std::string subject;                          // "user:<id>"
  std::string email;
  std::string surreal_token;  // the database session token; empty when none
  std::optional<SealedCred> cred;
  std::optional<std::string> audit_origin;
  // Informative only: the module an engine client says it acts for. Nothing
  // admits, grants or trusts on it.
  std::optional<std::string> caller_module;
  std::optional<std::string> client_id;
  std::optional<std::string> module;  // the served module signed in to
  std::optional<AppTarget> app_target;
  std::uint64_t key_epoch = 0;
  bool is_admin = false;
  // The authorization grant the token belongs to: made at the code
  // exchange, kept through every rotation, so revoking or retiring the
  // grant reaches all of its tokens. A browser sign-in of the first-party
  // app carries one from its password sign-in on, shared by the tokens of
  // every tab it signs in. Absent on a sign-in that issued nothing yet.
  std::optional<std::string> grant;
  bool operator==(const UserSession&) const = default;
};

}  // namespace kavro::sealing
