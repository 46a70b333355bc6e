/*
 * Serves the POST route that rebuilds a module's web app, and shortens failure texts for display.
 * A rebuild request has its body read, is admitted for the module in the path, has the body
 * checked against that module, and then builds between the opening and the completion of an audit
 * row. From admission on the request owns a session, which goes through finish_with before a
 * response is returned. app_child_failure_text is separate from that route and relies on
 * bounded_text_tail to keep long texts within 500 bytes.
 */
#include "oauth_sse/app/app_actions.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_rows.hpp"
#include "http/json_body.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "oauth_sse/app/app_guard.hpp"
#include "text/utf8.hpp"
#include "tools/web_app_tools.hpp"

namespace kavro::oauth_sse::app {
namespace {

using Shared = std::shared_ptr<const AppState>;

constexpr std::string_view kRebuildNotValid = "The build request is not valid.";
constexpr std::string_view kRebuildOtherModule = "The build request does not match this module.";
constexpr std::string_view kNotAdministratorText =
    "You cannot create a submodule here. Ask an administrator of this module to create it or give your account "
    "administrator access.";
constexpr std::string_view kGenericChildText =
    "Could not create the module from that repository. Check the module list before trying again.";
constexpr std::string_view kCreatePrefix = "create_module: ";
// U+2026 as its three UTF-8 bytes; they count toward kShownFailureBytes.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::size_t kShownFailureBytes = 500;

http::Response plain(int status, std::string_view text) {
  auto response = http::Response::text(status, std::string(text));
  response.headers.set("content-type", "text/plain; charset=utf-8");
  return response;
}

// The status is picked from words in the text, because a failure arrives here as text alone. The
// first match wins, so a message holding both phrases answers 403, and rewording such a message
// where it is produced changes the status sent.
http::Response failure_response(const std::string& text) {
  if (text.find("administrator") != std::string::npos) return plain(403, text);
  if (text.find("access attribution") != std::string::npos) return plain(503, text);
  return plain(400, text);
}

// Matching is case-sensitive, and only "error:" has to open the line: "a.ts(3,1): error TS2304"
// counts, "note: error: x" does not.
bool is_build_failure_line(std::string_view line) {
  return line.find("error TS") != std::string_view::npos || line.starts_with("error:") ||
         line.find("Build failed") != std::string_view::npos || line.find("ERROR:") != std::string_view::npos ||
         line.find("Web App failed to build") != std::string_view::npos ||
         line.find("selected Web App failed") != std::string_view::npos ||
         line.find("standard app was not installed") != std::string_view::npos;
}

boost::asio::awaitable<http::Response> rebuild_web_app(Shared app, http::Request& request) {
  auto reading = http::read_json_body(request);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  const std::string module(request.param("module").value_or(""));
  auto admitting = admit_app_module_request(*app, request.headers(), module);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return http::Response::empty(admitted.error());
  session::RequestSession session = std::move(admitted->session);
  // This refers into `admitted`, which has to stay alive in the coroutine; only its session was
  // moved out.
  const auto& user = admitted->user;

  auto checked = check_rebuild_body(*body, module);
  // Path, body and session have to name the same module; a body that agrees with the path is still
  // refused when the session's namespace differs.
  if (checked == RebuildBody::kAccepted && session.ns != module) checked = RebuildBody::kNotThisModule;
  if (checked != RebuildBody::kAccepted) {
    // A refusal also finishes the session first, and a nonzero result from finish_with replaces
    // the refusal with an empty 503.
    if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
    co_return checked == RebuildBody::kNotValid ? plain(400, kRebuildNotValid) : plain(403, kRebuildOtherModule);
  }

  audit::AuditCaller caller{session.principal, user.caller_module,
                            user.audit_origin ? user.audit_origin : std::optional<std::string>("web_app")};
  auto opening = audit::open_audit_row(app->env, session, std::move(caller), "build_web_app",
                                       nlohmann::json{{"module", module}, {"tool", "build_web_app"}});
  auto row = co_await std::move(opening);
  std::optional<std::string> failure;
  std::string answer;
  // Without an open row the build does not run, so no rebuild starts unrecorded.
  if (!row) {
    failure = std::move(row.error());
  } else {
    auto building = tools::build_web_app(session);
    auto built = co_await std::move(building);
    nlohmann::json outputs = nlohmann::json::object();
    if (built) {
      answer = built->dump();
      // A field the build did not report is recorded as null, so the row of a successful build has
      // all three keys.
      for (const auto* name : {"status", "module", "generation"}) {
        outputs[name] = built->contains(name) ? (*built)[name] : nlohmann::json();
      }
    } else {
      failure = std::move(built.error());
    }
    auto completing = audit::complete_audit_row(app->env, session, *row, std::move(outputs), failure);
    auto completed = co_await std::move(completing);
    if (!completed) {
      // The build's effect stands: a success is still one, and its open row
      // is named for whoever reconciles the trail.
      if (!failure) {
        log::warn(log::kMcpTarget, "web app rebuild succeeded but its audit row stayed open",
                  {{"row", *row}, {"error", completed.error()}});
      } else {
        // After a failed build, the completion error replaces the build's own text and thereby
        // also decides the status in failure_response.
        failure = std::move(completed.error());
      }
    }
  }
  if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
  if (failure) co_return failure_response(*failure);
  co_return http::Response::json(200, std::move(answer));
}

}  // namespace

// An empty object is accepted, since the path already names the module. For module "a",
// {"module":"b"} gives kNotThisModule, and {"module":"b","x":1} gives kNotValid.
RebuildBody check_rebuild_body(const json::Value& body, std::string_view module) {
  if (!body.is_object()) return RebuildBody::kNotValid;
  bool other_module = false;
  for (const auto& member : body.members()) {
    if (member.name != "module") return RebuildBody::kNotValid;
    if (!member.value.is_string()) return RebuildBody::kNotValid;
    // The mismatch is only noted here, so that a malformed member further on still takes
    // precedence.
    if (member.value.as_string() != module) other_module = true;
  }
  return other_module ? RebuildBody::kNotThisModule : RebuildBody::kAccepted;
}

// Expects text over the limit, as the ellipsis is added whatever the length. With 600 ASCII bytes,
// start is 101, the 499 bytes kept and the 3 of the ellipsis make 502, and the cut brings that to
// 500. Both ends move off UTF-8 continuation bytes, so no character is split and the result may be
// slightly shorter.
std::string bounded_text_tail(std::string_view text) {
  std::size_t start = text.size() > kShownFailureBytes - 1 ? text.size() - (kShownFailureBytes - 1) : 0;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::string out(kEllipsis);
  out.append(text.substr(start));
  if (out.size() > kShownFailureBytes) {
    std::size_t cut = kShownFailureBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// The administrator case is looked for in the whole text before anything is stripped. Up to 500
// bytes the trimmed text is returned whole; beyond that only the lines is_build_failure_line picks
// are kept, or the tail when it picks none.
std::string app_child_failure_text(std::string_view failure) {
  if (failure.find("administrator_required") != std::string_view::npos) return std::string(kNotAdministratorText);
  if (failure.starts_with(kCreatePrefix)) failure.remove_prefix(kCreatePrefix.size());
  const auto detail = text::trim_unicode(failure);
  if (detail.empty() || detail.find('\0') != std::string_view::npos) return std::string(kGenericChildText);
  if (detail.size() <= kShownFailureBytes) return std::string(detail);
  std::vector<std::string> picked;
  std::size_t pos = 0;
  while (pos <= detail.size()) {
    auto end = detail.find('\n', pos);
    if (end == std::string_view::npos) end = detail.size();
    auto line = detail.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (!line.empty() && is_build_failure_line(line)) picked.emplace_back(line);
    // Leaves after the last line, including the empty one that follows a final newline.
    if (end == detail.size()) break;
  }
  if (picked.empty()) return bounded_text_tail(detail);
  std::string joined;
  for (const auto& line : picked) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined.size() > kShownFailureBytes ? bounded_text_tail(joined) : joined;
}

void add_app_action_routes(http::Router& router, const AppState& app) {
  // One copy of the state is shared by the handler and each running rebuild, which holds its own
  // pointer, so neither depends on the caller's `app` staying alive.
  auto shared = std::make_shared<const AppState>(app);
  router.post(
      "/api/app/{module}/build-web-app", [shared](http::Request& r) { return rebuild_web_app(shared, r); },
      http::RouteOptions{{}, true});
}

}  // namespace kavro::oauth_sse::app
