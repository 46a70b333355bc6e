#pragma once
// The module a tool call targets and the caller's admission to it: the
// call's module text (an id, or a key path from the caller's home) is
// resolved on a fresh registry snapshot, then the caller is admitted there.
// Failures are the two fixed texts; causes go to the log only.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module/module_id.hpp"
#include "request/request_session.hpp"
#include "session/descendant_account.hpp"
#include "session/tool_call_admission.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::audit {

inline constexpr std::string_view kInvalidModuleText = "module must be a valid module identifier or key path";

// The first present of the default-module setting, the home override and
// the registry root.
[[nodiscard]] const std::string& default_module(const tool_kit::CallerState& caller);

// A second handle on an admitted session: the same identity, chain and
// client (so the same access token), no created principal, and an
// uncertainty flag of its own that starts as the admitted session's. Each
// holder ends its own handle (use_tool's built-in step, GitHub's approval
// task).
[[nodiscard]] request::RequestSession share_admitted_session(const request::RequestSession& admitted);

// The target's registry identity, or kInvalidModuleText (a bad segment) or
// "module admission failed for this request" (an invalid authenticated
// module, an unreadable registry) or, for an address that names nothing,
// that text with why after it.
[[nodiscard]] boost::asio::awaitable<std::expected<module::ModuleRef, std::string>> resolve_call_target(
    const tool_kit::ServiceContext& context, std::string_view module_text);

// resolve_call_target, then admit_tool_call into the target; `companion`
// goes with the attestation of a root admission, `write` with its
// revalidation. A bad segment is kBadTarget, an address that names no
// module from the caller's home kNoSuchModule (its words say how a module
// is named), an unreadable registry kRefused.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, session::AdmissionError>> resolve_and_admit(
    const tool_kit::ServiceContext& context, std::string_view module_text,
    const request::CompanionReads* companion = nullptr, const request::AdmissionWrite* write = nullptr);

// How a caller is admitted to a module: admit_for_tool, or a stand-in in
// tests.
using AdmitCaller = std::function<boost::asio::awaitable<std::expected<request::RequestSession, std::string>>(
    const tool_kit::ServiceContext&, std::string_view module)>;

[[nodiscard]] AdmitCaller tool_call_admission();

// Admits the caller again to the module of `recorded` (its namespace) and
// gives the fresh session when its identity equals the recorded one; else
// ends it and fails with request::kNotReadmitted. An admission failure's
// text is the failure.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, std::string>> readmit_reply_caller(
    const tool_kit::ServiceContext& context, const request::RequestSession& recorded, const AdmitCaller& admit);

// The admission of an audited handler and of in-process callers (bot turns,
// the in-process use_tool); both are resolve_and_admit, except that an
// audited handler run by use_tool for the module use_tool admitted
// (context.admitted, named by its id) shares that session. `write` goes
// with a fresh admission only (request::AdmissionWrite). admit_for_tool
// gives the admission's text; admit_caller_for_tool keeps its kind.
[[nodiscard]] bool shares_admitted_session(const tool_kit::ServiceContext& context, std::string_view module_text);
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, std::string>> admit_for_tool(
    const tool_kit::ServiceContext& context, std::string_view module_text,
    const request::AdmissionWrite* write = nullptr);
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, session::AdmissionError>>
admit_caller_for_tool(const tool_kit::ServiceContext& context, std::string_view module_text,
                      const request::AdmissionWrite* write = nullptr);
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, std::string>> admit_for_tool_inline(
    const tool_kit::ServiceContext& context, std::string_view module_text,
    const request::CompanionReads* companion = nullptr);

// Removes an account a probing admission created in `module`; the module
// substrate error's text otherwise (an invalid module id, no connection, a
// row this admission did not create or that remained).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> rollback_admission_account(
    const tool_kit::ServiceContext& context, std::string_view module, const session::CreatedAccount& account);

}  // namespace kavro::audit
