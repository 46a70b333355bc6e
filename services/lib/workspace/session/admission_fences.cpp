/*
 * Applies the limits in a caller's context to a requested module and picks the admission that fits
 * the caller. The registry is read only when a scope module is set and the pin has not already
 * refused.
 */
#include "session/admission_fences.hpp"

#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::session {

boost::asio::awaitable<bool> admission_fences_pass(const ToolCallContext& context, std::string_view requested_module) {
  if (context.pinned_module && *context.pinned_module != requested_module) co_return false;
  if (!context.scope_module) co_return true;
  auto snapshot =
      co_await registry::read_registry_rows(registry::ModuleId(std::string(context.root_module)), context.root_client);
  if (!snapshot) co_return false;
  auto requested = registry::lookup_registry_module(*snapshot, registry::ModuleId(std::string(requested_module)));
  if (!requested) co_return false;
  auto scope = registry::lookup_registry_module(*snapshot, registry::ModuleId(std::string(*context.scope_module)));
  if (!scope) co_return false;
  auto ancestry = registry::module_ancestry(*snapshot, *scope);
  // The ancestry is that of the scope module, so reach goes upward: a scope on a child admits its
  // parent, while a scope on the parent does not admit the child.
  co_return ancestry && ancestry->contains(*requested);
}

AdmissionPath admission_path(const ToolCallContext& context, std::string_view requested_module) {
  if (context.authenticated_module == context.root_module) return AdmissionPath::kRoot;
  if (context.authenticated_module == requested_module) return AdmissionPath::kOwnModule;
  return AdmissionPath::kDescendant;
}

}  // namespace kavro::session
