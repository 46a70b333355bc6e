#pragma once
// Pure helpers of the authorization server's database side: readers of the
// authentication fields of a `user` row, the warning every failed user
// lookup writes, and classifiers that tell a refused sign-in and a missing
// refresh table or field apart from a real fault.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::oauth {

// The log target of the session code.
inline constexpr std::string_view kSessionLogTarget = "kavro_mcp::auth_server::session";

struct UserAuthRow {
  std::string email;
  bool is_admin = false;
  bool enabled = false;
  bool must_reset_password = false;
  std::uint64_t key_epoch = 0;
  // Only filled by the authority reader: the account's home, when linked.
  std::optional<std::string> root_subject;
  // Only filled by the bearer check of a token with a grant.
  bool grant_revoked = false;
};

// LibError::Db "user reset flag is invalid" / "user key_epoch is invalid".
[[nodiscard]] error::LibError user_reset_flag_invalid();
[[nodiscard]] error::LibError user_key_epoch_invalid();

// Nothing when the value is no object or lacks a text email or a boolean
// is_admin or enabled; the reset-flag error for a must_reset_password that
// is present, not null and not boolean; the key_epoch error for a key_epoch
// that is present, not null and not a whole number in 0..2^64-1.
[[nodiscard]] std::expected<std::optional<UserAuthRow>, error::LibError> read_user_auth_row(const json::Value& row);

// A non-empty root_subject other than "NONE"; nothing for "", "NONE", null,
// absent, or a value that is no object; LibError::Db "user root_subject is
// invalid" for any other type.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> read_root_subject(const json::Value& row);

// Warning "OAuth user authentication query failed" with the error's text.
void log_user_auth_query_failure(const error::LibError& error);

// A refused record sign-in (HTTP 400, 401 or 403 from the database's sign-in,
// or its 404 with "no record was returned"), told from a failing database.
[[nodiscard]] bool is_record_signin_refusal(std::string_view text);
// The rotation table's rotated_at field is not defined yet.
[[nodiscard]] bool is_missing_rotated_at_field(const error::LibError& error);
// The refresh_rotation table is not defined yet (not a missing field).
[[nodiscard]] bool is_missing_refresh_rotation(const error::LibError& error);
// The refresh_revocation table is not defined yet.
[[nodiscard]] bool is_missing_refresh_revocation(const error::LibError& error);

}  // namespace kavro::oauth
