#pragma once
// Admission of one tool call into the module it targets: two fences of the
// caller's context (a pinned module, a scope module), then the one admission
// that fits where the caller signed in. The caller sees one opaque refusal
// (a full database disk and a person the database holds away apart, which
// it names); the reason goes to the log.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "module/module_substrate_error.hpp"
#include "request/request_session.hpp"
#include "session/kept_module_sessions.hpp"
#include "session/root_admission_reads.hpp"

namespace kavro::session {

inline constexpr std::string_view kAdmissionFailedText = "module admission failed for this request";
// What follows kAdmissionFailedText when the database did not answer the
// admission's checks: the caller waits the outage out, it is not refused.
inline constexpr std::string_view kAdmissionUnreachedText =
    "the database cannot be reached for the moment; try again shortly";

// Why a caller was not admitted. A catalogue that walks into child modules
// passes over a refused one; it stops on the others, with their words.
enum class AdmissionErrc {
  kRefused,      // the one opaque refusal, kAdmissionFailedText and nothing after it
  kUnavailable,  // a check the database did not answer, or refused for a cause the caller can wait out
                 // (its disk full, the database out of reach, the person held away for a while): kAdmissionFailedText,
                 // then that cause where admission_refusal names one
  kAccountLeftBehind,  // an account this call made could not be removed again
  kBadTarget,          // the module argument is no module path
  kNoSuchModule,       // the module argument names no module from the caller's home: kAdmissionFailedText, then how
                       // a module is named
};

struct AdmissionError {
  AdmissionErrc code;
  std::string text;
};

// The failure of an admission refused with `text` (admission_refusal's):
// kRefused for kAdmissionFailedText exactly, kUnavailable for a text that
// names a cause.
[[nodiscard]] AdmissionError admission_refused(std::string text);

// Whether a cascade into child modules passes over a child that failed so:
// the caller is not admitted there (or it is gone), and nothing else went
// wrong.
[[nodiscard]] bool passed_over_by_cascade(const AdmissionError& error);

// The text a caller is refused with for `error`: kAdmissionFailedText, and
// after it, for the causes a caller can wait out, what they are: for want
// of space in the database the database's refusal, with the space there is
// and the space it keeps; for a person the database holds away after a
// request of hers ended it, its refusal, with until when; for a database
// that could not be reached or did not answer, kAdmissionUnreachedText.
[[nodiscard]] std::string admission_refusal(const module::ModuleSubstrateError& error);
// The same for a failure known only by its text.
[[nodiscard]] std::string admission_refusal(std::string_view cause);

// The caller of one request as admission sees it; borrowed for the call.
struct ToolCallContext {
  const db::DbClient& root_client;  // the root module's database, the service's own rights
  const config::EnvConfig& settings;
  std::string_view subject;               // "user:<token>" where the caller signed in
  std::string_view authenticated_module;  // where the caller signed in
  std::string_view stage;
  std::string_view root_module;
  std::optional<std::string_view> pinned_module;  // the only module this caller may enter
  std::optional<std::string_view> scope_module;   // the target must be it or one of its ancestors
  // Root admission's first reads, made already in this call for the subject
  // and root above; taken by the first attempt of a root admission.
  std::optional<RootAdmissionReads>* first_reads = nullptr;
  // Reads of the caller's first steps, sent with a root admission's
  // attestation (other admissions leave them to the steps).
  const request::CompanionReads* companion = nullptr;
  // A write that lands with a root admission (AdmissionWrite); other
  // admissions leave it to the caller.
  const request::AdmissionWrite* write = nullptr;
  // Module sessions a root admission may reuse and keeps (AdmissionRequest).
  KeptModuleSessions* kept = nullptr;
};

// A session in `requested_module` signed in as the caller's principal there,
// or the refusal as admission_refused gives it; kAccountLeftBehind with the display of
// DescendantAccountLeftBehind when an account this call created could not be
// removed again. Failures of the root and own-module admissions are logged
// (WARN, target kavro_mcp).
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, AdmissionError>> admit_tool_call(
    const ToolCallContext& context, std::string_view requested_module);

}  // namespace kavro::session
