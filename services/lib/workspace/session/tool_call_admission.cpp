/*
 * Turns one tool call into a session in the requested module or into an AdmissionError. The fences
 * run first, then admission_path picks one of three admissions, whose request is built from the
 * borrowed context. A failure's text goes through admission_refusal, which keeps only a cause it
 * recognises, and admission_refused derives the error code from the result. An account left behind
 * on the root or descendant path skips this reduction and keeps its own text.
 */
#include "session/tool_call_admission.hpp"

#include <utility>

#include "db/account_hold.hpp"
#include "db/full_disk.hpp"
#include "db/transport.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "session/admission_fences.hpp"
#include "session/descendant_admission.hpp"
#include "session/local_admission.hpp"
#include "session/request_admission.hpp"

namespace kavro::session {
namespace {

bool left_behind(const module::ModuleSubstrateError& error) {
  return error.is<module::substrate::DescendantAccountLeftBehind>();
}

std::unexpected<AdmissionError> refused() {
  return std::unexpected(AdmissionError{AdmissionErrc::kRefused, std::string(kAdmissionFailedText)});
}

std::unexpected<AdmissionError> refused(const module::ModuleSubstrateError& error) {
  return std::unexpected(admission_refused(admission_refusal(error)));
}

// Passes the failure's own text on in full, under a code that passed_over_by_cascade does not
// accept, so a cascade stops on it.
std::unexpected<AdmissionError> account_left_behind(const module::ModuleSubstrateError& error) {
  return std::unexpected(AdmissionError{AdmissionErrc::kAccountLeftBehind, error.text()});
}

}  // namespace

// The code rests on an exact comparison of the whole text: the bare sentence gives kRefused, the
// same sentence followed by ": " and a cause gives kUnavailable. It is computed before the text is
// moved away.
AdmissionError admission_refused(std::string text) {
  const auto code = text == kAdmissionFailedText ? AdmissionErrc::kRefused : AdmissionErrc::kUnavailable;
  return AdmissionError{code, std::move(text)};
}

bool passed_over_by_cascade(const AdmissionError& error) {
  return (error.code == AdmissionErrc::kRefused && error.text == kAdmissionFailedText) ||
         error.code == AdmissionErrc::kNoSuchModule;
}

std::string admission_refusal(const module::ModuleSubstrateError& error) { return admission_refusal(error.text()); }

// The first match wins, in the order disk, hold, unreached, so at most one cause is named. A cause
// that matches none yields the bare sentence, which keeps its detail from the caller and leads
// admission_refused to kRefused.
std::string admission_refusal(std::string_view cause) {
  if (auto full = db::full_disk_refusal(cause)) return std::string(kAdmissionFailedText) + ": " + *full;
  if (auto held = db::account_hold_refusal(cause)) return std::string(kAdmissionFailedText) + ": " + *held;
  if (db::names_unreached_database(cause)) {
    return std::string(kAdmissionFailedText) + ": " + std::string(kAdmissionUnreachedText);
  }
  return std::string(kAdmissionFailedText);
}

boost::asio::awaitable<std::expected<request::RequestSession, AdmissionError>> admit_tool_call(
    const ToolCallContext& context, std::string_view requested_module) {
  // A failed fence returns before any admission starts, so the context's first reads stay untaken.
  auto fenced = co_await admission_fences_pass(context, requested_module);
  if (!fenced) co_return refused();

  switch (admission_path(context, requested_module)) {
    case AdmissionPath::kRoot: {
      AdmissionRequest request{std::string(context.subject), std::string(context.stage),
                               std::string(context.root_module), std::string(requested_module), std::nullopt};
      // The exchange leaves nullopt in the caller's optional, so a later root admission with the
      // same context cannot use these reads a second time.
      if (context.first_reads != nullptr) request.first_reads = std::exchange(*context.first_reads, std::nullopt);
      request.companion = context.companion;
      request.write = context.write;
      request.kept = context.kept;
      auto session = co_await admit_request(std::move(request), context.root_client, context.settings);
      if (session) co_return std::move(*session);
      if (left_behind(session.error())) co_return account_left_behind(session.error());
      // The full error text is written here because the refusal returned below may drop it.
      log::warn(log::kMcpTarget, "module admission failed",
                {{"error", session.error().text()},
                 {"root_subject", std::string(context.subject)},
                 {"requested_module", std::string(requested_module)}});
      co_return refused(session.error());
    }
    case AdmissionPath::kOwnModule: {
      LocalAdmissionRequest request{std::string(context.subject), std::string(requested_module),
                                    std::string(context.stage), std::string(context.root_module)};
      auto session = co_await resolve_admission_target(std::move(request), context.root_client, context.settings);
      if (session) co_return std::move(*session);
      log::warn(log::kMcpTarget, "local module admission failed",
                {{"error", session.error().text()},
                 {"local_subject", std::string(context.subject)},
                 {"authenticated_module", std::string(context.authenticated_module)},
                 {"requested_module", std::string(requested_module)}});
      co_return refused(session.error());
    }
    case AdmissionPath::kDescendant: {
      auto caller_module = module::parse_module_address(context.authenticated_module);
      if (!caller_module) co_return refused();
      DescendantAdmissionRequest request{std::string(context.subject), caller_module->text(),
                                         std::string(context.stage), std::string(context.root_module),
                                         std::string(requested_module)};
      auto session = co_await admit_local_caller(std::move(request), context.root_client, context.settings);
      if (session) co_return std::move(*session);
      // Tested before the general refusal, which would reduce the text and lose the distinct code.
      if (left_behind(session.error())) co_return account_left_behind(session.error());
      co_return refused(session.error());
    }
  }
  co_return refused();
}

}  // namespace kavro::session
