/*
 * Searches the modules above a target for one whose own database lists the root member as an
 * administrator. The walk starts at the target's parent and goes up, and the first module with
 * exactly one matching account ends it.
 */
#include "session/admin_above.hpp"

#include <string>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"

namespace kavro::session {

namespace s = module::substrate;

// A right a module above the admission gave ('above') stands for the
// modules whose own rows it came from, which are asked themselves.
const std::string_view kModuleAdminRowQuery =
    "RETURN SELECT name, email, timezone FROM user WHERE root_subject IN $root_subjects AND module_incarnation = "
    "<uuid>$module_incarnation AND enabled = true AND must_reset_password != true AND is_admin = true AND "
    "admin_source = 'module' LIMIT 2;";

boost::asio::awaitable<std::expected<std::optional<json::Value>, module::ModuleSubstrateError>> module_admin_above(
    const config::EnvConfig& settings, std::string_view stage, const registry::ModuleChain& chain,
    std::string_view root_subject) {
  using Found = std::optional<json::Value>;
  if (chain.size() < 2) co_return Found{};
  const std::string stage_text(stage);
  // The test decrements before the body runs, so the target is skipped and index 0 is still
  // visited: a chain of 3 asks entry 1, then entry 0. The size check above keeps size() - 1 from
  // wrapping on an empty chain.
  for (auto at = chain.size() - 1; at-- > 0;) {
    const auto& module = chain[at].module;
    auto client = co_await db::module_system_connection(settings, module.module.text(), stage_text);
    if (!client) co_return std::unexpected(s::TargetSessionGrantFailed{client.error().text()});
    auto answer = co_await db::query_statement(db::QueryBindings(*client, std::string(kModuleAdminRowQuery))
                                                   .bind("root_subjects", module::user_subject_spellings(root_subject))
                                                   .bind("module_incarnation", module.incarnation.text()));
    // A failed lookup ends the walk instead of falling through to a higher module, so an
    // unanswered module is not mistaken for one with no administrator row.
    if (!answer) co_return std::unexpected(s::TargetPrincipalLookupFailed{answer.error().text()});
    if (!answer->is_array()) {
      co_return std::unexpected(s::TargetPrincipalLookupFailed{
          fmt::format("administrator lookup returned non-array value: {}", json::write_compact(*answer))});
    }
    // Two accounts of one origin say nothing one can go by.
    if (answer->items().size() == 1) co_return Found{answer->items().front()};
  }
  co_return Found{};
}

}  // namespace kavro::session
