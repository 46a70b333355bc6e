/*
 * Works out whether tool-call admission would let a caller into a module, using reads alone. The
 * fences come first, then one of three paths runs, chosen by where the caller signed in, and each
 * path yields a Verdict that is either success or the first error met. The root and descendant
 * paths can end in a probe of the target database, which accepts an account that is usable as well
 * as one that could still be created. Errors become public text at the very end, so the paths can
 * keep their precise types.
 */
#include "session/admission_preview.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"
#include "registry/admission_route.hpp"
#include "registry/local_user.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/admin_above.hpp"
#include "session/admission_fences.hpp"
#include "session/descendant_admission.hpp"
#include "session/root_admission_reads.hpp"
#include "session/target_principal.hpp"
#include "session/tool_call_admission.hpp"
#include "session/user_projection.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using module::ModuleSubstrateError;
using Verdict = std::expected<void, ModuleSubstrateError>;

boost::asio::awaitable<std::expected<registry::RegistrySnapshot, ModuleSubstrateError>> registry_now(
    const ToolCallContext& context) {
  auto snapshot =
      co_await registry::read_registry_rows(registry::ModuleId(std::string(context.root_module)), context.root_client);
  if (!snapshot) co_return std::unexpected(s::RegistryReadFailed{snapshot.error().text()});
  co_return std::move(*snapshot);
}

boost::asio::awaitable<std::expected<db::DbClient, ModuleSubstrateError>> system_client(const ToolCallContext& context,
                                                                                        const std::string& module) {
  auto client = co_await db::module_system_connection(context.settings, module, context.stage);
  if (!client) co_return std::unexpected(s::TargetSessionGrantFailed{client.error().text()});
  co_return std::move(*client);
}

// One attempt of root admission up to the principal.
boost::asio::awaitable<Verdict> root_path(const ToolCallContext& context, std::string_view requested_module) {
  // The projection, registry snapshot and admin flag arrive together, each with its own result.
  // They are checked one at a time below, and that order decides which error a caller with several
  // problems gets.
  auto reads = co_await read_root_admission(context.root_client, context.subject, context.root_module);
  const auto& projection = reads.projection;
  // A failed read and a missing projection give the same error: the outer test covers the first,
  // the inner one the second.
  if (!projection || !*projection) co_return std::unexpected(s::MissingUserProjection{std::string(context.subject)});
  const UserProjection& caller = **projection;
  auto& snapshot = reads.snapshot;
  if (!snapshot) co_return std::unexpected(s::RegistryReadFailed{snapshot.error().text()});
  auto target = registry::lookup_registry_module(*snapshot, registry::ModuleId(std::string(requested_module)));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Only the success of the route counts here; its value is not used again. The chain resolved
  // next is kept for the search for an administrator above the target.
  auto route = registry::admission_route(*snapshot, caller.home, *target);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto chain = registry::resolve_module_chain(*snapshot, *target);
  if (!chain) co_return std::unexpected(std::move(chain.error()));
  auto target_client = co_await system_client(context, target->module.text());
  if (!target_client) co_return std::unexpected(std::move(target_client.error()));
  // The admin read finished long ago, but its error is raised only now, so a projection, registry,
  // route, chain or connection failure takes precedence over it.
  auto& admin = reads.admin;
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  // An administrator needs no account in the target yet, since the probe also passes when the
  // account is absent. The caller's id serves both as the record to look for and as the origin
  // link.
  if (*admin) co_return co_await probe_target_principal(*target_client, caller.id, caller.id, *target);
  auto above = co_await module_admin_above(context.settings, context.stage, *chain, caller.id);
  if (!above) co_return std::unexpected(std::move(above.error()));
  if (*above) co_return co_await probe_target_principal(*target_client, caller.id, caller.id, *target);
  // Without an administrator right there is no probe, so the possibility of creating an account
  // does not help. The verdict rests on the lookup alone, and the principal it finds is dropped.
  auto found = co_await lookup_target_principal(*target_client, caller.id, *target);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return Verdict{};
}

// Own-module admission before the session.
boost::asio::awaitable<Verdict> own_module_path(const ToolCallContext& context, std::string_view requested_module) {
  auto snapshot = co_await registry_now(context);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto target = registry::lookup_registry_module(*snapshot, registry::ModuleId(std::string(requested_module)));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The target stands in as its own home, because this caller signed in at the very module it asks
  // for. Route and chain are resolved only so that their failures refuse the call; neither value
  // is used later.
  auto route = registry::admission_route(*snapshot, *target, *target);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto chain = registry::resolve_module_chain(*snapshot, *target);
  if (!chain) co_return std::unexpected(std::move(chain.error()));
  auto target_client = co_await system_client(context, target->module.text());
  if (!target_client) co_return std::unexpected(std::move(target_client.error()));
  co_return co_await registry::lookup_local_user(*target_client, context.subject);
}

// One reading of the registry with the caller and target found in it. Keeping the three together
// lets descendant_path take a second reading and compare it with the first.
struct CallerLook {
  registry::RegistrySnapshot snapshot;
  module::ModuleRef caller;
  module::ModuleRef target;
};

boost::asio::awaitable<std::expected<CallerLook, ModuleSubstrateError>> look(const ToolCallContext& context,
                                                                             const std::string& caller_module,
                                                                             std::string_view requested_module) {
  auto snapshot = co_await registry_now(context);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto caller = registry::lookup_registry_module(*snapshot, registry::ModuleId(caller_module));
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto target = registry::lookup_registry_module(*snapshot, registry::ModuleId(std::string(requested_module)));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return CallerLook{std::move(*snapshot), std::move(*caller), std::move(*target)};
}

// Descendant admission up to provisioning, both registry looks included.
boost::asio::awaitable<Verdict> descendant_path(const ToolCallContext& context, const std::string& caller_module,
                                                std::string_view requested_module) {
  auto first = co_await look(context, caller_module, requested_module);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // This check needs only the snapshot, so a target out of position is refused before any module
  // database is opened. The returned position itself is not used.
  auto position = target_reach(first->snapshot, first->caller, first->target);
  if (!position) co_return std::unexpected(std::move(position.error()));
  auto home_client = co_await system_client(context, caller_module);
  if (!home_client) co_return std::unexpected(std::move(home_client.error()));
  auto row = co_await registry::load_local_user(*home_client, context.subject);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // The reach depends on the caller's account row in its home module as well as on the registry.
  // It is kept for comparison with the value computed from the second look.
  auto reach = caller_reach(first->snapshot, first->caller, first->target, *row);
  if (!reach) co_return std::unexpected(std::move(reach.error()));
  auto target_client = co_await system_client(context, first->target.module.text());
  if (!target_client) co_return std::unexpected(std::move(target_client.error()));
  const std::string origin = descendant_origin_link(first->caller, context.subject);

  // Registry and account row are read again once both connections are open, because either may
  // have changed during the waits above. The existing home_client is reused for the row.
  auto second = co_await look(context, caller_module, requested_module);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (second->caller != first->caller) co_return std::unexpected(s::NotAdmitted{first->caller, first->target});
  auto again = co_await registry::load_local_user(*home_client, context.subject);
  if (!again) co_return std::unexpected(std::move(again.error()));
  // The refs of the first look are judged against the second snapshot and row, so this answer
  // concerns the same modules that the origin link and the probe below use.
  auto still = caller_reach(second->snapshot, first->caller, first->target, *again);
  if (!still) co_return std::unexpected(std::move(still.error()));
  // A reach that is still valid but differs from the first one also refuses the call: the
  // admission must rest on the same ground in both looks.
  if (*still != *reach) co_return std::unexpected(s::NotAdmitted{first->caller, first->target});
  // Here the two texts differ, unlike on the root path: the record is looked up under the caller's
  // own id, while its origin must match the link derived from the caller's module and subject.
  co_return co_await probe_target_principal(*target_client, context.subject, origin, first->target);
}

}  // namespace

// Returns 'present' for a record with this id whose origin and incarnation match and which is
// enabled with no password reset due. Returns 'absent' when the id is free and no other account
// holds the origin. Everything else throws. Origin and incarnation are tested before the account
// state, so a disabled account of another origin is reported as independent, not as one that must
// sign in. The thrown texts are handed to classify_provision_throw, so check that function before
// rewording them.
const std::string_view kSameIdProbeScript = R"(
RETURN {
    LET $id = type::record('user', $user);
    LET $existing = SELECT id, root_subject, module_incarnation, enabled, must_reset_password FROM ONLY $id;
    IF $existing != NONE {
        IF $existing.root_subject NOT IN $subjects OR $existing.module_incarnation != <uuid>$incarnation {
            THROW 'same-ID target principal is independent, inactive or stale';
        };
        IF $existing.enabled != true OR $existing.must_reset_password = true {
            THROW 'descendant account must sign in here';
        };
        RETURN 'present';
    };
    IF array::len(SELECT id FROM user WHERE root_subject IN $subjects) > 0 {
        THROW 'origin link is already claimed';
    };
    RETURN 'absent';
};
)";

boost::asio::awaitable<std::optional<std::string>> preview_admission(const ToolCallContext& context,
                                                                     std::string_view requested_module) {
  const bool fenced = co_await admission_fences_pass(context, requested_module);
  if (!fenced) co_return std::string(kAdmissionFailedText);
  // A default Verdict already holds success, so each case below has to assign it.
  Verdict verdict;
  switch (admission_path(context, requested_module)) {
    case AdmissionPath::kRoot:
      verdict = co_await root_path(context, requested_module);
      break;
    case AdmissionPath::kOwnModule:
      verdict = co_await own_module_path(context, requested_module);
      // Own-module admission never creates an account, so nothing can be left behind.
      if (!verdict) co_return std::string(kAdmissionFailedText);
      break;
    case AdmissionPath::kDescendant: {
      // The parsed address supplies the module text used for both registry looks and the home
      // connection. One that does not parse is refused with the general text before anything is
      // read for this path.
      auto caller_module = module::parse_module_address(context.authenticated_module);
      if (!caller_module) co_return std::string(kAdmissionFailedText);
      verdict = co_await descendant_path(context, caller_module->text(), requested_module);
      break;
    }
  }
  if (verdict) co_return std::nullopt;
  co_return public_admission_error(std::move(verdict.error()));
}

boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> probe_target_principal(
    const db::DbClient& target, std::string_view user, std::string_view subject, const module::ModuleRef& identity) {
  if (target.bearer_only()) co_return std::unexpected(s::InactivePrincipal{});
  // Only the part after the table name is bound, as the script rebuilds the record id itself:
  // "user:abc" gives abc, and type::record('user', 'abc') names the same record again.
  auto token = module::parse_user_record_id(user);
  if (!token) co_return std::unexpected(s::InactivePrincipal{});
  auto answer = co_await db::query_statement(db::QueryBindings(target, std::string(kSameIdProbeScript))
                                                 .bind("user", *token)
                                                 .bind("subjects", module::user_subject_spellings(subject))
                                                 .bind("incarnation", identity.incarnation.text()));
  // Refusals thrown by the script arrive here as query errors, alongside genuine query failures,
  // and the classifier tells them apart.
  if (!answer) co_return std::unexpected(classify_provision_throw(answer.error()));
  if (answer->is_string() && (answer->as_string() == "present" || answer->as_string() == "absent")) {
    co_return std::expected<void, ModuleSubstrateError>{};
  }
  co_return std::unexpected(
      s::TargetPrincipalLookupFailed{fmt::format("same-ID target probe returned {}", json::write_compact(*answer))});
}

std::string public_admission_error(ModuleSubstrateError error) {
  if (error.is<module::substrate::DescendantAccountLeftBehind>()) return error.text();
  return admission_refusal(error);
}

}  // namespace kavro::session
