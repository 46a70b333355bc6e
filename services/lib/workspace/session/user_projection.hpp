#pragma once
// A root caller's user projection: the active root `user` row that names the
// caller's home module and its exact lifetime. Admission starts from it; a
// row without one (disabled, resetting, no home) admits nowhere.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"

namespace kavro::session {

struct UserProjection {
  std::string id;  // the root user record id, "user:<token>" with the token bare; also the caller's origin link
  bool enabled = false;
  bool must_reset_password = false;
  module::ModuleRef home;
};

// The one projection statement; binding `user` is the record token.
inline constexpr std::string_view kUserProjectionQuery =
    "RETURN SELECT id, home_module, home_module_incarnation, enabled, must_reset_password FROM ONLY "
    "type::record('user', $user);";

// Nothing for a text that is not "user:<token>" (nothing sent), a missing
// row, or a row without a projection; the query's LibError unchanged; the
// decoding errors of parse_user_projection_row.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<UserProjection>, error::LibError>>
load_user_projection(const db::DbClient& root, std::string_view user);

// The projection statement's answer judged as load_user_projection judges
// it, for a caller that sends the statement beside others.
[[nodiscard]] std::expected<std::optional<UserProjection>, error::LibError> judge_user_projection(
    std::expected<json::Value, error::LibError> row);

// One row. LibError::Db "{member} is missing or not a string", "{member} must
// be a record id", "{member} is missing or not a bool", or the error of
// parse_module_record_ref (label "user.home_module"). Nothing for a disabled
// or resetting user and for a row without home module or incarnation.
[[nodiscard]] std::expected<std::optional<UserProjection>, error::LibError> parse_user_projection_row(
    const json::Value& row);

}  // namespace kavro::session
