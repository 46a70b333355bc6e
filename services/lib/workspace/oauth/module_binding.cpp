/*
 * Reads the target module from the request header and, at the other end, turns a binding failure
 * into a JSON answer. A failure is logged in full first, then tested for the causes a caller may
 * be told about, and only what remains gets the generic text with a status from binding_status.
 * That status comes from the error's type, or from its wording where the type alone does not
 * separate a stale sign-in from a fault. The account-held answer is written and read back here, so
 * its field names must stay the same on both sides.
 */
#include "oauth/module_binding.hpp"

#include <variant>

#include "db/account_hold.hpp"
#include "db/full_disk.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "oauth/header_value.hpp"
#include "oauth/oauth_response.hpp"
#include "oauth/user_auth_row.hpp"
#include "text/ascii.hpp"

namespace kavro::oauth {
namespace {

namespace s = module::substrate;

constexpr std::string_view kBindingFailed = "module_binding_failed";
// The head is continued with ": " and a cause; the full sentence below is for failures whose cause
// goes to the log alone.
constexpr std::string_view kBindingFailedHead = "MCP module binding failed for this request";
constexpr std::string_view kBindingFailedText = "MCP module binding failed for this request.";

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A type not listed here falls through to 403. A new error kind that means an outage or a needed
// sign-in must therefore be added to its list, or the caller is told it is forbidden.
int binding_status(const module::ModuleSubstrateError& error) {
  return std::visit(
      [](const auto& e) -> int {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, s::UnauthenticatedSession> || std::is_same_v<T, s::DescendantSignInRequired>) {
          return 401;
        } else if constexpr (std::is_same_v<T, s::InvalidAddress> || std::is_same_v<T, s::InvalidIncarnation> ||
                             std::is_same_v<T, s::RegistryReadFailed> ||
                             std::is_same_v<T, s::TargetPrincipalLookupFailed> ||
                             std::is_same_v<T, s::TargetTransactionConflict> ||
                             std::is_same_v<T, s::ScopeChangeRejected> ||
                             std::is_same_v<T, s::DescendantAccountLeftBehind>) {
          return 503;
        } else if constexpr (std::is_same_v<T, s::AdmissionRevalidationFailed> ||
                             std::is_same_v<T, s::TargetOperationFailed> ||
                             std::is_same_v<T, s::TargetSessionGrantFailed> ||
                             std::is_same_v<T, s::AttestationFailed>) {
          // These kinds carry a detail text that decides the status: "token has expired" gives
          // 401, "connection reset" gives 503.
          return is_authentication_failure_detail(e.text) ? 401 : 503;
        } else {
          return 403;
        }
      },
      error.value());
}

}  // namespace

std::expected<std::optional<std::string>, http::Response> module_target_header(const http::HeaderMap& headers) {
  auto value = headers.get("kavro-module");
  // An absent header is a successful result holding nothing, which callers must keep apart from
  // the error case.
  if (!value) return std::nullopt;
  if (!is_visible_header_value(*value)) {
    return std::unexpected(
        oauth_error_response(400, "invalid_module_target", "MCP module target header is not valid visible ASCII"));
  }
  auto module = module::parse_module_address(*value);
  if (!module) {
    return std::unexpected(oauth_error_response(400, "invalid_module_target", "MCP module target header is invalid"));
  }
  // Returns the parsed address's text rather than the raw header value.
  return module->text();
}

bool is_authentication_failure_detail(std::string_view detail) {
  if (detail.empty()) return false;
  const auto lower = text::ascii_lower(detail);
  // Tested before the token patterns, so a detail that matches both sides, such as "invalid token:
  // permission denied", is not an authentication failure. The needles must be lower case, because
  // the detail has been lowered.
  if (has(lower, "permission") || has(lower, "roledenied")) return false;
  return (has(lower, "token") && has(lower, "expired")) || has(lower, "problem with authentication") ||
         has(lower, "invalid token") || (has(lower, "jwt") && has(lower, "invalid")) ||
         (has(lower, "surrealdb http 401") && has(lower, "authentication"));
}

http::Response module_binding_failure_response(const module::ModuleSubstrateError& error, std::string_view subject) {
  // Logged ahead of every branch, because the generic answer leaves the cause out.
  log::warn(kSessionLogTarget, "MCP module binding failed",
            {{"error", error.text()}, {"subject", std::string(subject)}});
  if (error.is<s::UnknownMember>()) {
    return oauth_error_response(403, "unknown_member", "That module does not know this user.");
  }
  // A module named by its key or id that is not there (never made, or
  // deleted since a page was opened) is said to be missing, and how a
  // module is named.
  if (const auto* unknown = std::get_if<s::UnknownModule>(&error.value())) {
    return oauth_error_response(404, kBindingFailed,
                                std::string(kBindingFailedHead) + ": no module is named `" + unknown->module.text() +
                                    "`: a key names one of the root module's child modules, and a module further "
                                    "down is named by its id");
  }
  // The one cause a caller can wait out says so, with the space there is.
  if (auto full = db::full_disk_refusal(error.text())) {
    // The disk and hold causes are recognised by the error's text, whatever its type, so they must
    // be tested before the status is chosen by type.
    return oauth_error_response(503, kBindingFailed, std::string(kBindingFailedHead) + ": " + *full + ".");
  }
  // A person the database holds away is told why and until when; her
  // credential stands, so she is not sent to sign in again.
  if (auto held = db::account_hold_of(error.text())) return account_held_response(*held);
  return oauth_error_response(binding_status(error), kBindingFailed, kBindingFailedText);
}

http::Response account_held_response(const db::AccountHold& hold) {
  std::string body;
  json::CompactWriter w(body);
  w.begin_object();
  w.key("error");
  w.string(kAccountHeldCode);
  w.key("error_description");
  w.string(db::account_hold_words(hold));
  w.key("held_until");
  w.string(hold.until);
  w.key("held_because");
  w.string(hold.because);
  w.end_object();
  // The writer fills `body` in place, so it is moved out only once the object is closed.
  return http::Response::json(403, std::move(body));
}

std::optional<db::AccountHold> account_hold_in(const http::Response& answer) {
  if (answer.status != 403) return std::nullopt;
  auto body = json::read(answer.body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto* code = body->find("error");
  const auto* until = body->find("held_until");
  const auto* because = body->find("held_because");
  // The code and both fields must be present as text. Another 403, such as "unknown_member", fails
  // on the code and yields nothing.
  if (code == nullptr || !code->is_string() || code->as_string() != kAccountHeldCode || until == nullptr ||
      !until->is_string() || because == nullptr || !because->is_string()) {
    return std::nullopt;
  }
  return db::AccountHold{until->as_string(), because->as_string()};
}

}  // namespace kavro::oauth
