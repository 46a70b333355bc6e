/*
 * Looks up a module's local `user` row and decides whether it may act. lookup_local_user only
 * confirms that an active user stands behind a reference, while load_local_user also hands back
 * the row. The verdict on a loaded row lies in judge_local_user, apart from the query, so an
 * answer obtained elsewhere is judged by the same rules. The administrator variants add one more
 * test on a row that has already passed as active.
 */
#include "registry/local_user.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "module/module_address.hpp"
#include "registry/json_fields.hpp"

namespace kavro::registry {
namespace {

namespace s = module::substrate;

constexpr std::string_view kLookupQuery =
    "RETURN SELECT id, enabled, must_reset_password FROM ONLY type::record('user', $user);";

// Enabled is the boolean true and no password reset is pending (a missing or
// non-boolean flag is no pending reset).
bool is_active(const json::Value& row) {
  // Callers check that the row is an object before coming here.
  const json::Value* enabled = row.find("enabled");
  const json::Value* reset = row.find("must_reset_password");
  const bool on = enabled != nullptr && enabled->is_bool() && enabled->as_bool();
  const bool pending = reset != nullptr && reset->is_bool() && reset->as_bool();
  return on && !pending;
}

// The database writes an id part that is not a plain identifier (a hyphen, a
// leading digit) quoted, so "user:bob-2" comes back as "user:⟨bob-2⟩". Any
// other difference, white space around the reference included, is a mismatch.
bool same_record(std::string_view returned, std::string_view reference) {
  if (returned == reference) return true;
  const auto a = db::read_record_id(returned);
  // The first operand matters: two unreadable texts would both parse to nothing and compare equal.
  return a && a == db::read_record_id(reference);
}

// The row of an active user when it is an administrator.
std::optional<json::Value> administrator_row(json::Value row) {
  // Like the other flags, this must be the boolean true; a missing member or the text "true" makes
  // no administrator.
  const json::Value* admin = row.find("is_admin");
  if (admin != nullptr && admin->is_bool() && admin->as_bool()) return row;
  return std::nullopt;
}

}  // namespace

// is_active and administrator_row read their flags from this selection. Without is_admin in it, no
// user would count as an administrator.
const std::string_view kLoadLocalUserQuery =
    "RETURN SELECT name, email, timezone, enabled, must_reset_password, is_admin FROM ONLY "
    "type::record('user', $user);";

// The client and the user text are borrowed, so both must outlive the awaited call.
boost::asio::awaitable<std::expected<void, module::ModuleSubstrateError>> lookup_local_user(const db::DbClient& client,
                                                                                            std::string_view user) {
  auto token = module::parse_user_record_id(user);
  if (!token) co_return std::unexpected(s::MissingUserProjection{std::string(user)});
  auto row = co_await db::query_statement(db::QueryBindings(client, std::string(kLookupQuery)).bind("user", *token));
  if (!row) co_return std::unexpected(s::TargetPrincipalLookupFailed{row.error().text()});
  // Null has to be told apart before the object test, which would otherwise report an absent user
  // as an inactive one.
  if (row->is_null()) co_return std::unexpected(s::MissingUserProjection{std::string(user)});
  if (!row->is_object() || !is_active(*row)) co_return std::unexpected(s::InactivePrincipal{});
  auto id = json_object_record_id_field(*row, "id");
  if (!id) co_return std::unexpected(s::TargetPrincipalLookupFailed{id.error().text()});
  // Confirms that the row belongs to the user asked for; both spellings go into the message when
  // it does not.
  if (!same_record(*id, user)) {
    co_return std::unexpected(
        s::TargetPrincipalLookupFailed{fmt::format("local user lookup returned `{}` for `{}`", *id, user)});
  }
  co_return std::expected<void, module::ModuleSubstrateError>();
}

boost::asio::awaitable<std::expected<json::Value, module::ModuleSubstrateError>> load_local_user(
    const db::DbClient& client, std::string_view user) {
  auto token = module::parse_user_record_id(user);
  // An unreadable reference is reported as an inactive principal here, whereas lookup_local_user
  // calls it a missing projection.
  if (!token) co_return std::unexpected(s::InactivePrincipal{});
  auto row =
      co_await db::query_statement(db::QueryBindings(client, std::string(kLoadLocalUserQuery)).bind("user", *token));
  co_return judge_local_user(std::move(row));
}

std::expected<json::Value, module::ModuleSubstrateError> judge_local_user(
    std::expected<json::Value, error::LibError> row) {
  if (!row) return std::unexpected(s::TargetPrincipalLookupFailed{row.error().text()});
  // A null row is no object, so an absent user also ends as inactive on this path.
  if (!row->is_object() || !is_active(*row)) return std::unexpected(s::InactivePrincipal{});
  return std::move(*row);
}

std::expected<std::optional<json::Value>, module::ModuleSubstrateError> judge_user_is_admin(
    std::expected<json::Value, error::LibError> answer) {
  auto row = judge_local_user(std::move(answer));
  if (!row) return std::unexpected(row.error());
  // An empty optional means an active user who is no administrator; a failed query or an inactive
  // user has already returned as an error.
  return administrator_row(std::move(*row));
}

// Differs from judge_user_is_admin only in running the query itself; the outcomes mean the same.
boost::asio::awaitable<std::expected<std::optional<json::Value>, module::ModuleSubstrateError>> load_user_is_admin(
    const db::DbClient& client, std::string_view user) {
  auto row = co_await load_local_user(client, user);
  if (!row) co_return std::unexpected(row.error());
  co_return administrator_row(std::move(*row));
}

}  // namespace kavro::registry
