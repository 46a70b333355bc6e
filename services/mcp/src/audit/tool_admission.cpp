#include "audit/tool_admission.hpp"

#include <optional>
#include <vector>

#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "registry/module_chain.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/root_admission_reads.hpp"
#include "session/tool_call_admission.hpp"
#include "text/utf8.hpp"
#include "tool_kit/module_key_path.hpp"
#include "tool_kit/optional_view.hpp"

namespace kavro::audit {
namespace {

namespace s = module::substrate;

std::unexpected<session::AdmissionError> refused() {
  return std::unexpected(
      session::AdmissionError{session::AdmissionErrc::kRefused, std::string(session::kAdmissionFailedText)});
}

using tool_kit::optional_view;

// An address that names no module from the caller's home is said to be one:
// a single key names a child of the home, and the caller who meant a module
// further down learns how to name it.
std::unexpected<session::AdmissionError> names_no_module(std::string_view module_text, const module::ModuleId& home) {
  std::string text(session::kAdmissionFailedText);
  text += ": no module is named `" + std::string(module_text) + "` from the module " + home.text() +
          ": a key names one of its child modules, and a module further down is named by its path of keys "
          "(child/grandchild) or by its id";
  return std::unexpected(session::AdmissionError{session::AdmissionErrc::kNoSuchModule, std::move(text)});
}

}  // namespace

request::RequestSession share_admitted_session(const request::RequestSession& admitted) {
  request::RequestSession shared;
  shared.ns = admitted.ns;
  shared.incarnation = admitted.incarnation;
  shared.database = admitted.database;
  shared.expected_principal = admitted.expected_principal;
  shared.principal = admitted.principal;
  shared.chain = admitted.chain;
  shared.client = admitted.client;
  shared.uncertain->store(admitted.is_uncertain());
  // What the admission read ahead for the built-in's first steps.
  shared.companion = admitted.companion;
  return shared;
}

namespace {

// The target `module_text` names for the caller, found on `given` (read for
// this call already) or on a snapshot read here.
boost::asio::awaitable<std::expected<module::ModuleRef, session::AdmissionError>> resolve_on_snapshot(
    const tool_kit::ServiceContext& context, std::string_view module_text,
    const std::expected<registry::RegistrySnapshot, error::LibError>* given) {
  auto segments = tool_kit::parse_module_key_path(module_text);
  if (!segments) {
    co_return std::unexpected(session::AdmissionError{session::AdmissionErrc::kBadTarget, std::move(segments.error())});
  }
  const tool_kit::CallerState& caller = *context.caller;
  auto authenticated = module::parse_module_address(caller.authenticated_module);
  if (!authenticated) co_return refused();
  const module::ModuleId home = caller.home_override ? module::ModuleId(*caller.home_override) : *authenticated;

  std::expected<registry::RegistrySnapshot, error::LibError> read = std::unexpected(error::LibError::db(""));
  if (given == nullptr) {
    auto fresh = co_await registry::read_registry_rows(module::ModuleId(caller.registry_root), context.service->system);
    read = std::move(fresh);
    given = &read;
  }
  const auto& snapshot = *given;
  if (!snapshot) co_return refused();
  auto target = registry::resolve_module_address(*snapshot, home, *segments);
  if (!target) co_return names_no_module(text::trim_unicode(module_text), home);
  auto identity = registry::lookup_registry_module(*snapshot, *target);
  if (!identity) co_return refused();
  co_return std::move(*identity);
}

}  // namespace

const std::string& default_module(const tool_kit::CallerState& caller) {
  if (caller.default_module) return *caller.default_module;
  if (caller.home_override) return *caller.home_override;
  return caller.registry_root;
}

boost::asio::awaitable<std::expected<module::ModuleRef, std::string>> resolve_call_target(
    const tool_kit::ServiceContext& context, std::string_view module_text) {
  auto target = co_await resolve_on_snapshot(context, module_text, nullptr);
  if (!target) co_return std::unexpected(std::move(target.error().text));
  co_return std::move(*target);
}

boost::asio::awaitable<std::expected<request::RequestSession, session::AdmissionError>> resolve_and_admit(
    const tool_kit::ServiceContext& context, std::string_view module_text, const request::CompanionReads* companion,
    const request::AdmissionWrite* write) {
  const tool_kit::CallerState& caller = *context.caller;
  const tool_kit::ServiceState& service = *context.service;
  // A caller signed in at the root is known there by its root subject;
  // anywhere else by its subject in the module it signed in at.
  const bool at_root = caller.authenticated_module == caller.registry_root;
  const std::string& subject = at_root ? caller.root_subject : caller.local_subject;
  // Root admission starts from a registry snapshot and the caller's rows: one
  // request reads them, and the call's module is resolved on that snapshot.
  std::optional<session::RootAdmissionReads> reads;
  if (at_root && module::parse_user_record_id(subject)) {
    if (caller.reads_ahead) reads = caller.reads_ahead->take(subject, service.system);
    if (!reads) {
      auto fresh = co_await session::read_root_admission(service.system, subject, caller.registry_root);
      reads.emplace(std::move(fresh));
    }
  }
  auto target = co_await resolve_on_snapshot(context, module_text, reads ? &reads->snapshot : nullptr);
  if (!target) co_return std::unexpected(std::move(target.error()));
  session::ToolCallContext call{service.system,
                                service.config,
                                subject,
                                caller.authenticated_module,
                                service.stage,
                                caller.registry_root,
                                optional_view(caller.pinned_module),
                                optional_view(caller.scope_module)};
  call.first_reads = &reads;
  call.companion = companion;
  call.write = write;
  call.kept = service.kept_sessions.get();
  const std::string& requested = target->module.text();
  auto session = co_await session::admit_tool_call(call, requested);
  co_return session;
}

bool shares_admitted_session(const tool_kit::ServiceContext& context, std::string_view module_text) {
  // use_tool admitted this caller to this module moments ago, in the same
  // call, through the same fences; a second admission would repeat it.
  return context.admitted != nullptr && module_text == context.admitted->ns;
}

boost::asio::awaitable<std::expected<request::RequestSession, session::AdmissionError>> admit_caller_for_tool(
    const tool_kit::ServiceContext& context, std::string_view module_text, const request::AdmissionWrite* write) {
  if (shares_admitted_session(context, module_text)) co_return share_admitted_session(*context.admitted);
  auto session = co_await resolve_and_admit(context, module_text, nullptr, write);
  co_return session;
}

boost::asio::awaitable<std::expected<request::RequestSession, std::string>> admit_for_tool(
    const tool_kit::ServiceContext& context, std::string_view module_text, const request::AdmissionWrite* write) {
  auto session = co_await admit_caller_for_tool(context, module_text, write);
  if (!session) co_return std::unexpected(std::move(session.error().text));
  co_return std::move(*session);
}

boost::asio::awaitable<std::expected<request::RequestSession, std::string>> admit_for_tool_inline(
    const tool_kit::ServiceContext& context, std::string_view module_text, const request::CompanionReads* companion) {
  auto session = co_await resolve_and_admit(context, module_text, companion);
  if (!session) co_return std::unexpected(std::move(session.error().text));
  co_return std::move(*session);
}

boost::asio::awaitable<std::expected<void, std::string>> rollback_admission_account(
    const tool_kit::ServiceContext& context, std::string_view module, const session::CreatedAccount& account) {
  const tool_kit::ServiceState& service = *context.service;
  auto id = module::parse_module_address(module);
  if (!id) co_return std::unexpected(id.error().text());
  auto client = co_await db::module_system_connection(service.config, id->text(), service.stage);
  if (!client)
    co_return std::unexpected(module::ModuleSubstrateError(s::RegistryReadFailed{client.error().text()}).text());
  // The account's home lies in the module's folder, found through its chain.
  auto snapshot =
      co_await registry::read_registry_rows(module::ModuleId(context.caller->registry_root), service.system);
  if (!snapshot)
    co_return std::unexpected(module::ModuleSubstrateError(s::RegistryReadFailed{snapshot.error().text()}).text());
  auto identity = registry::lookup_registry_module(*snapshot, *id);
  if (!identity) co_return std::unexpected(identity.error().text());
  auto chain = registry::resolve_module_chain(*snapshot, *identity);
  if (!chain) co_return std::unexpected(chain.error().text());
  auto removed = co_await session::remove_descendant_account(*client, account, *chain);
  co_return removed;
}

AdmitCaller tool_call_admission() {
  return
      [](const tool_kit::ServiceContext& context, std::string_view module) { return admit_for_tool(context, module); };
}

boost::asio::awaitable<std::expected<request::RequestSession, std::string>> readmit_reply_caller(
    const tool_kit::ServiceContext& context, const request::RequestSession& recorded, const AdmitCaller& admit) {
  auto fresh = co_await admit(context, recorded.ns);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  if (!request::same_identity(*fresh, recorded)) {
    (void)request::finish_request_session(std::move(*fresh));
    co_return std::unexpected(std::string(request::kNotReadmitted));
  }
  co_return std::move(*fresh);
}

}  // namespace kavro::audit
