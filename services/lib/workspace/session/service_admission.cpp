/*
 * Turns the configured module and its subtree into a list of admitted modules and a list of
 * refused ones. One registry read picks the members; then each member gets its own connection and
 * is compared with a fresh registry read before it is accepted. Failures that concern a single
 * member are collected as refusals, while a bad configuration or an unreadable registry ends the
 * whole pass. The strict variant is built on the tolerant one and turns its first refusal into an
 * error.
 */
#include "session/service_admission.hpp"

#include "config/config_loader.hpp"
#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "module/session_field.hpp"
#include "session/repo_bucket_rebind.hpp"
#include "session/service_scope.hpp"

namespace kavro::session {
namespace {

namespace sub = module::substrate;
using module::ModuleSubstrateError;
using Admitted = std::expected<std::vector<AdmittedModule>, ModuleServiceError>;

}  // namespace

boost::asio::awaitable<std::expected<ServiceAdmissions, ModuleServiceError>> admit_each_module_service() {
  auto config = config::load_config();
  if (!config) co_return std::unexpected(ModuleSubstrateError(sub::TargetOperationFailed{config.error().text()}));
  co_return co_await admit_each_configured_module_service(*config);
}

// All or nothing: with 3 members admitted and 1 refused, the caller gets that one's error and the
// 3 are dropped.
boost::asio::awaitable<Admitted> admit_configured_module_services(const config::EnvConfig& config) {
  auto each = co_await admit_each_configured_module_service(config);
  if (!each) co_return std::unexpected(std::move(each.error()));
  if (!each->refused.empty()) co_return std::unexpected(std::move(each->refused.front().error));
  co_return std::move(each->admitted);
}

boost::asio::awaitable<std::expected<ServiceAdmissions, ModuleServiceError>> admit_each_configured_module_service(
    const config::EnvConfig& config) {
  auto configured = module::parse_module_address(config.surreal_namespace);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  auto stage = module::parse_address_token(config.surreal_database, "stage");
  if (!stage) co_return std::unexpected(std::move(stage.error()));
  auto root = module::parse_module_address(kServiceRootModule);
  if (!root) co_return std::unexpected(std::move(root.error()));

  // This one registry connection serves the first read and each re-read in the loop, and is copied
  // into every admitted module.
  auto registry_client = co_await db::module_system_connection(config, root->text(), *stage);
  if (!registry_client)
    co_return std::unexpected(ModuleSubstrateError(sub::RegistryReadFailed{registry_client.error().text()}));
  auto snapshot = co_await registry::read_registry_rows(*root, *registry_client);
  if (!snapshot) co_return std::unexpected(ModuleSubstrateError(sub::RegistryReadFailed{snapshot.error().text()}));
  auto start = registry::lookup_registry_module(*snapshot, *configured);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto members = registry::collect_subtree_chains(*snapshot, *start);
  if (!members) co_return std::unexpected(std::move(members.error()));

  ServiceAdmissions out;
  out.admitted.reserve(members->size());
  for (auto& member : *members) {
    const auto& id = member.module.module;
    // Records the refusal under the member's module name; the `continue` after each call moves on
    // to the next member.
    const auto refuse = [&out, &member](ModuleServiceError error) {
      out.refused.push_back(RefusedModule{member.module.text(), std::move(error)});
    };
    auto module_client = co_await db::module_system_connection(config, id.text(), *stage);
    if (!module_client) {
      refuse(ModuleSubstrateError(sub::RegistryReadFailed{module_client.error().text()}));
      continue;
    }

    // Read again after the member's connection is made, so that a change during that wait is
    // noticed. A failed read here ends the pass rather than refusing one member, since the
    // registry is shared by them all.
    auto again = co_await registry::read_registry_rows(*root, *registry_client);
    if (!again) co_return std::unexpected(ModuleSubstrateError(sub::RegistryReadFailed{again.error().text()}));
    auto current = registry::lookup_registry_module(*again, id);
    if (!current) {
      refuse(std::move(current.error()));
      continue;
    }
    // The lookup is by module id alone, so an entry that has since been replaced under the same id
    // is still found; comparing the whole reference catches it.
    if (*current != member.module) {
      refuse(ModuleSubstrateError(sub::StaleModule{member.module}));
      continue;
    }
    auto chain = registry::resolve_module_chain(*again, member.module);
    if (!chain) {
      refuse(std::move(chain.error()));
      continue;
    }
    // The module itself may be unchanged while something above it in the chain is not.
    if (*chain != member.chain) {
      refuse(ModuleSubstrateError(sub::StaleModule{member.module}));
      continue;
    }
    // The database is compared only if the namespace matched, so the first mismatch is the one
    // reported.
    auto ns_ok = module::expect_session_field("bootstrap namespace", module_client->ns, id.text());
    if (ns_ok) ns_ok = module::expect_session_field("bootstrap database", module_client->database, *stage);
    if (!ns_ok) {
      refuse(std::move(ns_ok.error()));
      continue;
    }

    AdmittedModule admitted;
    admitted.registry = *registry_client;
    admitted.root_module = root->text();
    admitted.module = std::move(*module_client);
    admitted.module_root = config.module_root;
    admitted.ref = member.module;
    admitted.stage = *stage;
    admitted.chain = std::move(member.chain);
    // The repair works on the filled-in module, so it comes last; the module joins the admitted
    // list only when it succeeds.
    auto repaired = co_await repair_moved_repo_bucket(admitted);
    if (!repaired) {
      refuse(std::move(repaired.error()));
      continue;
    }
    out.admitted.push_back(std::move(admitted));
  }
  co_return out;
}

}  // namespace kavro::session
