/*
 * Settles admission from the ancestries and grants of a snapshot, gathers the records that
 * decision rests on, and sorts failures by their text. The route returned by admission_route is
 * the input of collect_session_modules, which walks from home and target again. It needs no walk
 * for the issuer, because an accepted issuer is already an ancestor of both.
 */
#include "registry/admission_route.hpp"

#include <map>
#include <string_view>

#include "registry/detail/walk_chain.hpp"

namespace kavro::registry {

namespace s = module::substrate;

std::expected<AdmissionRoute, ModuleSubstrateError> admission_route(const RegistrySnapshot& snapshot,
                                                                    const ModuleRef& home, const ModuleRef& target) {
  auto home_ancestry = module_ancestry(snapshot, home);
  if (!home_ancestry) return std::unexpected(home_ancestry.error());
  auto target_ancestry = module_ancestry(snapshot, target);
  if (!target_ancestry) return std::unexpected(target_ancestry.error());
  if (target_ancestry->contains(home)) return AdmissionRoute{home, target, std::nullopt};
  // A module can only let modules of its own subtree into modules of its own
  // subtree, so the issuer must be a current ancestor of both.
  for (const auto& grant : snapshot.grants) {
    // With A above both H and T, a grant issued by A can admit H into T. One issued by H itself
    // cannot, since H is not in T's ancestry.
    if (grant.enabled && grant.grantee == home && grant.target == target && home_ancestry->contains(grant.issuer) &&
        target_ancestry->contains(grant.issuer)) {
      return AdmissionRoute{home, target, grant.issuer};
    }
  }
  return std::unexpected(s::NotAdmitted{home, target});
}

std::expected<std::vector<RegistryModuleEntry>, ModuleSubstrateError> collect_session_modules(
    const RegistrySnapshot& snapshot, const AdmissionRoute& route) {
  // The two chains share at least the root, so some records are visited twice; keying by lifetime
  // keeps one of each and yields the ascending order.
  std::map<ModuleRef, RegistryModuleEntry> records;
  auto keep = [&](const RegistryModuleEntry& record) { records.insert_or_assign(record.module, record); };
  auto home = detail::walk_chain(snapshot, route.home, keep);
  if (!home) return std::unexpected(home.error());
  auto target = detail::walk_chain(snapshot, route.target, keep);
  if (!target) return std::unexpected(target.error());
  std::vector<RegistryModuleEntry> out;
  out.reserve(records.size());
  for (auto& [lifetime, record] : records) out.push_back(std::move(record));
  return out;
}

bool is_retryable_registry_error(const ModuleSubstrateError& error) {
  const std::string* text = nullptr;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Errors of other kinds leave the pointer null and are not retried, whatever they say.
        if constexpr (std::is_same_v<T, s::RegistryReadFailed> || std::is_same_v<T, s::TargetPrincipalLookupFailed> ||
                      std::is_same_v<T, s::AdmissionRevalidationFailed> ||
                      std::is_same_v<T, s::TargetOperationFailed> || std::is_same_v<T, s::TargetTransactionConflict> ||
                      std::is_same_v<T, s::TargetSessionGrantFailed>) {
          text = &e.text;
        }
      },
      error.value());
  if (text == nullptr) return false;
  auto has = [&](std::string_view part) { return text->find(part) != std::string::npos; };
  // Paired fragments must both occur, and the search is case-sensitive.
  return (has("by_ns_key") && has("already contains")) || has("Resource busy") ||
         (has("Transaction conflict") && has("can be retried"));
}

}  // namespace kavro::registry
