/*
 * Builds and runs one registry transaction that confirms the facts an admission was decided on
 * still hold. The text is assembled from optional blocks for the caller's projection and the grant
 * plus one block for each module, with the values kept apart as named bindings. A block that finds
 * a difference throws, which cancels the transaction. A write passed to the builder is placed
 * after the checks, so it takes effect only if they all pass.
 */
#include "session/admission_revalidation.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"

namespace kavro::session {
namespace {

// Incarnations are cast to string because they are bound as text; without the cast a stored value
// of another type would not equal its own spelling.
constexpr std::string_view kProjectionCheck = R"(
LET $projection = SELECT id, home_module, home_module_incarnation, enabled, must_reset_password
    FROM ONLY type::record('user', $projection_user);
IF $projection = NONE
    OR $projection.enabled != true
    OR $projection.must_reset_password = true
    OR $projection.home_module != type::record('module', $home_module)
    OR <string>$projection.home_module_incarnation != $home_incarnation {
    THROW 'module user projection changed before admission';
};
)";

// This block also reads $home_module, $home_incarnation, $target_module and $target_incarnation,
// which are bound together with the projection check. It therefore cannot be used without that
// block.
constexpr std::string_view kGrantCheck = R"(
LET $matching_grant = SELECT VALUE id FROM module_grant
    WHERE enabled = true
      AND issuer = type::record('module', $grant_issuer)
      AND <string>issuer_incarnation = $grant_issuer_incarnation
      AND grantee = type::record('module', $home_module)
      AND <string>grantee_incarnation = $home_incarnation
      AND target = type::record('module', $target_module)
      AND <string>target_incarnation = $target_incarnation
    LIMIT 1;
IF array::len($matching_grant) = 0 {
    THROW 'module grant changed before admission';
};
)";

// The index keeps the variables of several modules apart: i = 0 yields $module_0, $module_0_id and
// $module_0_incarnation. Doubled braces are fmt escapes for single ones. A module without a parent
// must have both parent fields empty in the registry, so one that has since gained a parent is
// refused.
void append_module_block(std::string& text, std::size_t i, bool has_parent) {
  text += fmt::format(
      "LET $module_{0} = SELECT incarnation, parent, parent_incarnation, enabled FROM ONLY type::record('module', "
      "$module_{0}_id);\n"
      "IF $module_{0} = NONE\n"
      "OR $module_{0}.enabled != true\n"
      "OR <string>$module_{0}.incarnation != $module_{0}_incarnation {{\n"
      "THROW 'module identity changed or is disabled before admission';\n"
      "}};\n",
      i);
  if (has_parent) {
    text += fmt::format(
        "IF $module_{0}.parent != type::record('module', $module_{0}_parent_id)\n"
        "OR <string>$module_{0}.parent_incarnation != $module_{0}_parent_incarnation {{\n"
        "THROW 'module parent lifetime changed before admission';\n"
        "}};\n",
        i);
  } else {
    text += fmt::format(
        "IF $module_{0}.parent != NONE OR $module_{0}.parent_incarnation != NONE {{\n"
        "THROW 'module root shape changed before admission';\n"
        "}};\n",
        i);
  }
}

}  // namespace

RevalidationQuery build_revalidation_query(const RevalidationInput& input, const request::AdmissionWrite* write) {
  // The route is only read for the projection and grant blocks: a service's
  // own revalidation has neither and passes none.
  const bool projected = input.projection_user.has_value();
  // A set projection_user requires a set route, which is read here and below. A route without an
  // issuer simply gets no grant check.
  const bool grant = projected && input.route->issuer.has_value();
  RevalidationQuery q;
  q.text = "BEGIN TRANSACTION;\n";
  if (projected) {
    const auto& route = *input.route;
    q.text += kProjectionCheck;
    q.bindings.emplace_back("projection_user", *input.projection_user);
    q.bindings.emplace_back("home_module", route.home.module.text());
    q.bindings.emplace_back("home_incarnation", route.home.incarnation.text());
    q.bindings.emplace_back("target_module", route.target.module.text());
    q.bindings.emplace_back("target_incarnation", route.target.incarnation.text());
  }
  for (std::size_t i = 0; i < input.modules.size(); ++i) {
    const auto& entry = input.modules[i];
    append_module_block(q.text, i, entry.parent.has_value());
    // These names must match the ones append_module_block writes for the same index, and the
    // parent pair is bound only when its block was written.
    q.bindings.emplace_back(fmt::format("module_{}_id", i), entry.module.module.text());
    q.bindings.emplace_back(fmt::format("module_{}_incarnation", i), entry.module.incarnation.text());
    if (entry.parent) {
      q.bindings.emplace_back(fmt::format("module_{}_parent_id", i), entry.parent->module.text());
      q.bindings.emplace_back(fmt::format("module_{}_parent_incarnation", i), entry.parent->incarnation.text());
    }
  }
  if (grant) {
    q.text += kGrantCheck;
    q.bindings.emplace_back("grant_issuer", input.route->issuer->module.text());
    q.bindings.emplace_back("grant_issuer_incarnation", input.route->issuer->incarnation.text());
  }
  // Only the statement text is taken from the write; nothing is added to the bindings for it.
  if (write != nullptr) {
    q.text += write->sql;
    q.text += '\n';
  }
  q.text += "COMMIT TRANSACTION;\n";
  return q;
}

boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> revalidate_admission(const RevalidationInput& input) {
  auto built = build_revalidation_query(input);
  db::QueryBindings query(*input.registry_client, std::move(built.text));
  for (const auto& [name, value] : built.bindings) query.bind(name, value);
  auto result = co_await db::query_statement(std::move(query));
  // A check that threw and a query that could not run end in the same error type; only the text
  // tells them apart.
  if (!result) co_return std::unexpected(module::substrate::AdmissionRevalidationFailed{result.error().text()});
  co_return std::expected<void, ModuleSubstrateError>{};
}

}  // namespace kavro::session
