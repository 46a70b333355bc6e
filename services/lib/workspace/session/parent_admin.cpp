/*
 * Judges a creator twice before handing out the Git limits: first against a fresh registry
 * snapshot read through the system client, then by a query run in the creator's own session. The
 * lifetime comparison comes before that query, so a session from an earlier incarnation is refused
 * without being used. The limits are loaded last, through the same session, and each failure
 * returns at once.
 */
#include "session/parent_admin.hpp"

#include "limit_settings/session_settings.hpp"
#include "module/module_address.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::session {

boost::asio::awaitable<std::expected<limit_settings::GitLimits, error::LibError>> require_parent_admin(
    const db::DbClient& system, const request::RequestSession& creator) {
  auto root = module::parse_module_address("root");
  if (!root) co_return std::unexpected(error::LibError::db(root.error().text()));
  auto snapshot = co_await registry::read_registry_rows(std::move(*root), system);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  auto current = registry::lookup_registry_module(*snapshot, module::ModuleId(creator.ns));
  if (!current) co_return std::unexpected(error::LibError::db(current.error().text()));
  // The parent deleted and created again since the caller was admitted: the
  // caller's rights were judged in a lifetime that no longer exists.
  if (current->module.text() != creator.ns || current->incarnation.text() != creator.incarnation) {
    co_return std::unexpected(error::LibError::db("creator parent lifetime changed"));
  }
  auto answer = co_await request::request_query(creator, "RETURN { admin: $auth.is_admin = true };");
  if (!answer) co_return std::unexpected(error::LibError::db(answer.error().text()));
  const json::Value* admin = answer->is_object() ? answer->find("admin") : nullptr;
  // Only a boolean true passes: an answer that is not an object, a missing field, another type and
  // false all end in the same refusal.
  if (admin == nullptr || !admin->is_bool() || !admin->as_bool()) {
    co_return std::unexpected(error::LibError::db("child creation requires an admitted parent administrator"));
  }
  auto limits = co_await limit_settings::load_git_settings(creator);
  if (!limits) co_return std::unexpected(error::LibError::db(std::move(limits.error())));
  co_return *limits;
}

}  // namespace kavro::session
