/*
 * Loads a caller's user row and decodes it into a projection, in three steps that can also be
 * entered separately: query, judgement of the answer, decoding of the row. Results fall into three
 * kinds: a projection, an empty optional for a user who has none, and an error for a failed query
 * or a malformed row.
 */
#include "session/user_projection.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "registry/json_fields.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::session {
namespace {

std::expected<bool, error::LibError> bool_member(const json::Value& row, std::string_view name) {
  const json::Value* member = row.is_object() ? row.find(name) : nullptr;
  if (member == nullptr || !member->is_bool()) {
    return std::unexpected(error::LibError::db(fmt::format("{} is missing or not a bool", name)));
  }
  return member->as_bool();
}

// Calls find without an object check of its own; the bool_member calls that come first have
// already rejected a row that is not an object.
bool absent_or_null(const json::Value& row, std::string_view name) {
  const json::Value* member = row.find(name);
  return member == nullptr || member->is_null();
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<UserProjection>, error::LibError>> load_user_projection(
    const db::DbClient& root, std::string_view user) {
  auto token = module::parse_user_record_id(user);
  if (!token) co_return std::optional<UserProjection>();
  auto row =
      co_await db::query_statement(db::QueryBindings(root, std::string(kUserProjectionQuery)).bind("user", *token));
  co_return judge_user_projection(std::move(row));
}

std::expected<std::optional<UserProjection>, error::LibError> judge_user_projection(
    std::expected<json::Value, error::LibError> row) {
  if (!row) return std::unexpected(std::move(row.error()));
  // FROM ONLY answers null when the record does not exist, which counts as no projection and not
  // as a decoding error.
  if (row->is_null()) return std::optional<UserProjection>();
  return parse_user_projection_row(*row);
}

std::expected<std::optional<UserProjection>, error::LibError> parse_user_projection_row(const json::Value& row) {
  auto id = registry::json_object_record_id_field(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The caller's origin link is compared with stored links, which hold it bare.
  auto subject = module::canonical_user_subject(*id);
  if (!subject) return std::unexpected(error::LibError::db("id must be a user record id"));
  auto enabled = bool_member(row, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto reset = bool_member(row, "must_reset_password");
  if (!reset) return std::unexpected(std::move(reset.error()));
  // Decided before the home fields are read, so a disabled or resetting user with a malformed
  // home_module gives an empty result, not an error. The id and both flags must still be well
  // formed.
  if (!*enabled || *reset) return std::optional<UserProjection>();

  if (absent_or_null(row, "home_module")) return std::optional<UserProjection>();
  auto home = registry::json_object_record_id_field(row, "home_module");
  if (!home) return std::unexpected(std::move(home.error()));
  auto incarnation = registry::home_module_incarnation_field(row);
  if (!incarnation) return std::unexpected(std::move(incarnation.error()));
  // Two layers are unwrapped: the outer one failed to decode, the inner one is a row without an
  // incarnation, which means no projection.
  if (!*incarnation) return std::optional<UserProjection>();
  auto ref = registry::parse_module_record_ref(*home, **incarnation, "user.home_module");
  if (!ref) return std::unexpected(std::move(ref.error()));
  return UserProjection{std::move(*subject), *enabled, *reset, std::move(*ref)};
}

}  // namespace kavro::session
