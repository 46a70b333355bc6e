#include "session/descendant_admission.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "registry/local_user.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/descendant_account.hpp"
#include "session/local_admission.hpp"
#include "session/target_principal.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using module::ModuleSubstrateError;

struct RegistryLook {
  registry::RegistrySnapshot snapshot;
  module::ModuleRef caller;
  module::ModuleRef target;  // found by the first look only
};

// The target is looked up after the caller module and before any chain is
// walked, so an unknown target is named even when the caller module's chain
// is broken.
boost::asio::awaitable<std::expected<RegistryLook, ModuleSubstrateError>> registry_look(
    const DescendantAdmissionRequest& request, const db::DbClient& root_client, bool find_target) {
  auto snapshot = co_await registry::read_registry_rows(registry::ModuleId(request.root_module), root_client);
  if (!snapshot) co_return std::unexpected(s::RegistryReadFailed{snapshot.error().text()});
  auto caller = registry::lookup_registry_module(*snapshot, registry::ModuleId(request.caller_module));
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  module::ModuleRef target;
  if (find_target) {
    auto found = registry::lookup_registry_module(*snapshot, registry::ModuleId(request.target_module));
    if (!found) co_return std::unexpected(std::move(found.error()));
    target = std::move(*found);
  }
  co_return RegistryLook{std::move(*snapshot), std::move(*caller), std::move(target)};
}

bool is_admin_row(const json::Value& row) {
  const auto* admin = row.is_object() ? row.find("is_admin") : nullptr;
  return admin != nullptr && admin->is_bool() && admin->as_bool();
}

}  // namespace

std::expected<TargetReach, ModuleSubstrateError> target_reach(const registry::RegistrySnapshot& snapshot,
                                                              const module::ModuleRef& caller,
                                                              const module::ModuleRef& target) {
  auto above = registry::module_ancestry(snapshot, caller);
  if (!above) return std::unexpected(std::move(above.error()));
  if (above->contains(target)) return TargetReach::kAbove;
  auto below = registry::module_ancestry(snapshot, target);
  if (!below) return std::unexpected(std::move(below.error()));
  if (below->contains(caller)) return TargetReach::kBelow;
  return std::unexpected(s::NotAdmitted{caller, target});
}

std::expected<TargetReach, ModuleSubstrateError> caller_reach(const registry::RegistrySnapshot& snapshot,
                                                              const module::ModuleRef& caller,
                                                              const module::ModuleRef& target,
                                                              const json::Value& caller_row) {
  auto reach = target_reach(snapshot, caller, target);
  if (!reach) return reach;
  // Only the module's own row makes its administrator: a member there is
  // no one below it, whatever an account of theirs says anywhere else.
  if (*reach == TargetReach::kBelow && !is_admin_row(caller_row)) {
    return std::unexpected(s::NotAdmitted{caller, target});
  }
  return reach;
}

std::string descendant_origin_link(const module::ModuleRef& caller_module, std::string_view subject) {
  // Links are stored with the user's token bare, however the token names it.
  const auto bare = module::canonical_user_subject(subject);
  return fmt::format("{}@{}/{}", caller_module.module.text(), caller_module.incarnation.text(),
                     bare ? std::string_view(*bare) : subject);
}

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> admit_local_caller(
    DescendantAdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings) {
  DatabaseCredentialSteps steps;
  SteadyAdmissionClock clock;
  co_return co_await admit_local_caller(std::move(request), root_client, settings, steps, clock);
}

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> admit_local_caller(
    DescendantAdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings,
    CredentialSteps& steps, AdmissionClock& clock) {
  auto first = co_await registry_look(request, root_client, true);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const module::ModuleRef& target = first->target;
  // Admission runs along the caller module's line, never sideways.
  auto position = target_reach(first->snapshot, first->caller, target);
  if (!position) co_return std::unexpected(std::move(position.error()));

  auto home_client = co_await db::module_system_connection(settings, request.caller_module, request.stage);
  if (!home_client) co_return std::unexpected(s::RegistryReadFailed{home_client.error().text()});
  auto row = co_await registry::load_local_user(*home_client, request.subject);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto reach = caller_reach(first->snapshot, first->caller, target, *row);
  if (!reach) co_return std::unexpected(std::move(reach.error()));
  auto target_client = co_await db::module_system_connection(settings, request.target_module, request.stage);
  if (!target_client) co_return std::unexpected(s::RegistryReadFailed{target_client.error().text()});
  const std::string origin = descendant_origin_link(first->caller, request.subject);

  // The connections took time: the caller module must still be the same
  // lifetime, with the target where it was and the caller what it was.
  auto second = co_await registry_look(request, root_client, false);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (second->caller != first->caller) co_return std::unexpected(s::NotAdmitted{first->caller, target});
  auto target_chain = registry::resolve_module_chain(second->snapshot, target);
  if (!target_chain) co_return std::unexpected(std::move(target_chain.error()));
  auto again = co_await registry::load_local_user(*home_client, request.subject);
  if (!again) co_return std::unexpected(std::move(again.error()));
  auto still = caller_reach(second->snapshot, first->caller, target, *again);
  if (!still) co_return std::unexpected(std::move(still.error()));
  if (*still != *reach) co_return std::unexpected(s::NotAdmitted{first->caller, target});

  // The caller's administrator flag belongs to the module it signed in at;
  // carried upward it would make every descendant's administrator an
  // administrator of all its ancestors, while downward it is what the
  // module's administrators are for. An existing account keeps whatever the
  // target itself decided for it.
  const bool below = *reach == TargetReach::kBelow;
  auto provisioned = co_await provision_target_principal(*target_client, request.subject, origin,
                                                         target.incarnation.text(), provision_profile(*again, below));
  if (!provisioned) co_return std::unexpected(std::move(provisioned.error()));
  const bool created = *provisioned == ProvisionOutcome::kCreated;

  LocalAdmissionRequest local{request.subject, request.target_module, request.stage, request.root_module};
  auto session = co_await resolve_admission_target(std::move(local), root_client, settings, steps, clock);
  if (session) {
    if (created) request::set_created_principal(*session, origin);
    co_return std::move(*session);
  }
  if (!created) co_return std::unexpected(std::move(session.error()));
  const CreatedAccount account{request.subject, origin, target.incarnation.text()};
  auto removed = co_await remove_descendant_account(*target_client, account, *target_chain);
  if (!removed) {
    co_return std::unexpected(
        s::DescendantAccountLeftBehind{fmt::format("{}; admission: {}", removed.error(), session.error().text())});
  }
  co_return std::unexpected(std::move(session.error()));
}

}  // namespace kavro::session
