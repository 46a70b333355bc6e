/*
 * Serves the app's endpoints that rebuild a Web App, run the pack tool, and create or delete a
 * child module. A handler reads the body, has the caller admitted to a module, makes its own
 * checks, and hands the work as a closure to audited_app_action, which runs it between opening and
 * completing an audit row. The session is lent by reference to that run and ended before a success
 * is answered, so a failed end becomes 503. Tool failures arrive as text, which the helpers here
 * turn into a status and a bounded message.
 */
#include "app_api/app_actions.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_api/app_guard.hpp"
#include "app_api/module_icons.hpp"
#include "audit/audit_rows.hpp"
#include "audit/audited_call.hpp"
#include "audit/error_text_checks.hpp"
#include "codec/base64.hpp"
#include "http/json_body.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/child_name_refusal.hpp"
#include "module_tools/module_creation.hpp"
#include "module_tools/module_secrets.hpp"
#include "oauth/header_value.hpp"
#include "pack_tools/pack_tool.hpp"
#include "text/utf8.hpp"
#include "web_app_tools/web_app_tools.hpp"

namespace kavro::app_api {
namespace {

using Shared = std::shared_ptr<const AppState>;

constexpr std::string_view kRebuildNotValid = "The build request is not valid.";
constexpr std::string_view kRebuildOtherModule = "The build request does not match this module.";
constexpr std::string_view kNotAdministratorText =
    "You cannot create a submodule here. Ask an administrator of this module to create it or give your account "
    "administrator access.";
constexpr std::string_view kGenericChildText =
    "Could not create the module from that repository. Check the module list before trying again.";
// Leading labels of a placement failure, stripped by app_child_failure_text in this order:
// "create_module: database: no space" is shown as "no space".
constexpr std::string_view kCreatePrefix = "create_module: ";
constexpr std::string_view kDatabasePrefix = "database: ";
// The ellipsis character in UTF-8, which takes three of the bytes that kShownFailureBytes allows.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Counted in bytes, so text has to be cut at a character boundary or a multi-byte character would
// be split.
constexpr std::size_t kShownFailureBytes = 500;

http::Response plain(int status, std::string_view text) {
  auto response = http::Response::text(status, std::string(text));
  response.headers.set("content-type", "text/plain; charset=utf-8");
  return response;
}

// The status is read off the failure's wording and the first match wins, so rewording a tool's
// message can change the status. A text with both phrases gives 403, one with neither 400.
http::Response failure_response(const std::string& text) {
  if (text.find("administrator") != std::string::npos) return plain(403, text);
  if (text.find("access attribution") != std::string::npos) return plain(503, text);
  return plain(400, text);
}

// Matching is case-sensitive, and "error:" counts only at the start of the line, while the other
// phrases count anywhere in it. The caller passes lines already trimmed, so indentation does not
// hide a leading "error:".
bool is_build_failure_line(std::string_view line) {
  return line.find("error TS") != std::string_view::npos || line.starts_with("error:") ||
         line.find("Build failed") != std::string_view::npos || line.find("ERROR:") != std::string_view::npos ||
         line.find("Web App failed to build") != std::string_view::npos ||
         line.find("selected Web App failed") != std::string_view::npos ||
         line.find("standard app was not installed") != std::string_view::npos;
}

using OutputsOf = std::function<nlohmann::json(const std::string& answer)>;

// The road every audited app action takes once its caller is admitted: the
// tool's row opened with the web app as origin (unless the token names its
// own), the body run in the caller's session, the row completed. The body's
// answer, or the failure text: the row's when it cannot be opened, the
// completion's when the row cannot be completed. That holds after a success
// too, as on the tool road: an action the trail cannot vouch for is never
// answered as done (its change stays in effect, and the caller is told the
// outcome is uncertain); the open row is named in the log for whoever
// reconciles the trail.
boost::asio::awaitable<audit::ToolResult> audited_app_action(const AppState& app, request::RequestSession& session,
                                                             const sealing::UserSession& user, std::string tool,
                                                             nlohmann::json inputs, audit::ToolBody body,
                                                             OutputsOf outputs_of) {
  audit::AuditCaller caller{session.principal, user.caller_module,
                            user.audit_origin ? user.audit_origin : std::optional<std::string>("web_app")};
  auto opening = audit::open_audit_row(app.env, session, std::move(caller), tool, std::move(inputs));
  auto row = co_await std::move(opening);
  // Without a row the body never runs, so a failure here means the action itself changed nothing.
  if (!row) co_return std::unexpected(std::move(row.error()));
  // The closure is a parameter of this coroutine, so what it captured stays alive until the
  // awaited body has finished.
  auto running = body(session);
  audit::ToolResult result = co_await std::move(running);
  // outputs_of sees only a successful answer; a failed body is recorded with an empty object and
  // its error text.
  nlohmann::json outputs = result ? outputs_of(*result) : nlohmann::json::object();
  std::optional<std::string> error;
  if (!result) error = result.error().text;
  auto completing = audit::complete_audit_row(app.env, session, *row, std::move(outputs), std::move(error));
  auto completed = co_await std::move(completing);
  if (!completed) {
    if (result) {
      log::warn(log::kMcpTarget, "app action succeeded but its audit row stayed open",
                {{"tool", tool}, {"row", *row}, {"error", completed.error()}});
    }
    co_return std::unexpected(std::move(completed.error()));
  }
  co_return result;
}

// An absent argument is passed on as JSON null, which keeps it apart from one that was sent as an
// empty string.
nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// The row summary the tool road gives the same call.
OutputsOf tool_summary(std::string_view tool, nlohmann::json inputs) {
  // The closure keeps its own copies because it runs after the action, when the caller has already
  // moved the inputs into the audit row. The answer is wrapped as a success, since
  // audited_app_action calls it for nothing else.
  return [tool = std::string(tool), inputs = std::move(inputs)](const std::string& answer) {
    return audit::audit_outputs(tool, inputs, audit::ToolResult(answer)).outputs;
  };
}

// The administrator question of the child endpoints, asked as the caller in
// the parent: 0, 403 for anyone else, 401 when the caller's database
// sign-in has lapsed, 503 for any other failure; with the failure's text.
struct AdminAnswer {
  int status = 0;
  std::string error;
};
boost::asio::awaitable<AdminAnswer> parent_admin_read(const request::RequestSession& session) {
  const request::Bindings none;
  auto asking =
      request::request_query(session, "RETURN " + std::string(module_tools::kModuleAdminCondition) + ";", none);
  auto admin = co_await std::move(asking);
  if (!admin) {
    auto text = admin.error().text();
    // Braced initialisers are evaluated left to right, so the text is classified before it is
    // moved into the answer.
    co_return AdminAnswer{audit::is_database_auth_failure(text) ? 401 : 503, std::move(text)};
  }
  // Only a boolean true passes. A null or any other value from the query counts as not an
  // administrator and gives 403.
  co_return AdminAnswer{admin->is_bool() && admin->as_bool() ? 0 : 403, {}};
}

// The build and pack endpoints' start: the JSON body read, the caller
// admitted to the path's module.
struct OpenedAction {
  json::Value body;
  std::string module;
  AdmittedAppCaller caller;
};
// The body is read before admission, so one that cannot be read is refused with no session opened.
// After a successful return the handler owns the session in `caller` and has to end it.
boost::asio::awaitable<std::expected<OpenedAction, http::Response>> open_app_action(const AppState& app,
                                                                                    http::Request& request) {
  auto reading = http::read_json_body(request);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::string module(request.param("module").value_or(""));
  auto admitting = admit_app_module_request(app, request.headers(), module);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  co_return OpenedAction{std::move(*body), std::move(module), std::move(*admitted)};
}

// Their answer: the session ended (503 when that fails), then the result or
// the failure by its text.
http::Response finish_action(request::RequestSession session, audit::ToolResult result) {
  // Ending the session outranks the result, so a 503 from here does not mean the action was
  // undone; its change and its completed audit row may already stand.
  if (finish_with(std::move(session), 0) != 0) return http::Response::empty(503);
  if (!result) return failure_response(result.error().text);
  return http::Response::json(200, std::move(*result));
}

boost::asio::awaitable<http::Response> rebuild_web_app(Shared app, http::Request& request) {
  auto opening = open_app_action(*app, request);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened.error());
  // These references point into `opened`, which lives as long as the coroutine. Only the session
  // is moved out, so admitted.user is still whole for the audit row.
  const std::string& module = opened->module;
  const auto& body = opened->body;
  auto& admitted = opened->caller;
  request::RequestSession session = std::move(admitted.session);

  auto checked = check_rebuild_body(body, module);
  // The build works on the session and is given no module name, so the session's namespace has to
  // match the path too; agreement between path and body alone would not tie the build to that
  // module.
  if (checked == RebuildBody::kAccepted && session.ns != module) checked = RebuildBody::kNotThisModule;
  if (checked != RebuildBody::kAccepted) {
    if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
    co_return checked == RebuildBody::kNotValid ? plain(400, kRebuildNotValid) : plain(403, kRebuildOtherModule);
  }

  audit::ToolBody build = [](request::RequestSession& s) -> boost::asio::awaitable<audit::ToolResult> {
    auto building = web_app_tools::build_web_app(s);
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return built->dump();
  };
  OutputsOf outputs_of = [](const std::string& answer) {
    // The text was made by dump() in the body above, so it parses. Names the build left out are
    // recorded as null, which gives the outputs the same three keys either way.
    const auto built = nlohmann::json::parse(answer);
    nlohmann::json outputs = nlohmann::json::object();
    for (const auto* name : {"status", "module", "generation"}) {
      outputs[name] = built.contains(name) ? built[name] : nlohmann::json();
    }
    return outputs;
  };
  auto acting = audited_app_action(*app, session, admitted.user, "build_web_app",
                                   nlohmann::json{{"module", module}, {"tool", "build_web_app"}}, std::move(build),
                                   std::move(outputs_of));
  auto result = co_await std::move(acting);
  co_return finish_action(std::move(session), std::move(result));
}

// ---- POST /api/app/{module}/pack

boost::asio::awaitable<http::Response> post_app_pack(Shared app, http::Request& request) {
  auto opening = open_app_action(*app, request);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened.error());
  const std::string& module = opened->module;
  const auto& body = opened->body;
  auto& admitted = opened->caller;
  request::RequestSession session = std::move(admitted.session);

  // Ties the request to the path's module before anything runs: malformed arguments give 400,
  // arguments for another module 403.
  auto bound = pack_tools::pack_args_for_module(module, json::to_nlohmann(body));
  if (!bound) {
    if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
    co_return bound.error() == pack_tools::PackRequestError::kInvalid
        ? plain(400, pack_tools::kPackRequestInvalid)
        : plain(403, pack_tools::kPackRequestModuleMismatch);
  }
  // Taken before the next statement moves the arguments out of `bound`.
  auto inputs = pack_tools::pack_args_json(*bound);
  // The closure is mutable and moves its captures out, so it can do its work once;
  // audited_app_action calls it a single time.
  audit::ToolBody run = [args = std::move(*bound), config = app->env](request::RequestSession& s) mutable {
    return audit::tool_result_of(pack_tools::run_pack_tool(std::move(args), std::move(config), s));
  };
  // The outputs function ignores the answer, so the completed row holds an empty object and none
  // of the pack's reply.
  auto acting = audited_app_action(*app, session, admitted.user, std::string(pack_tools::kPackTool), std::move(inputs),
                                   std::move(run), [](const std::string&) { return nlohmann::json::object(); });
  auto result = co_await std::move(acting);
  co_return finish_action(std::move(session), std::move(result));
}

// ---- POST /api/app/{module}/children

constexpr std::string_view kIconNotSaved =
    "The module was created. The icon was not saved. Open the module and add it in Settings \u2192 General.";

// 422 for a body that is not exactly a CreateChild: `child` a string, the
// rest strings or null, nothing else.
std::expected<tool_kit::CreateModuleArgs, std::string> read_create_child(const json::Value& body,
                                                                         std::optional<std::string>& icon,
                                                                         std::optional<std::string>& icon_type) {
  // The order of the fields is a contract with the code below: texts[i] takes the value of field
  // i, and the entries are then handed out by position. A field added in the middle would shift
  // the later ones.
  const json::RecordShape shape{"struct CreateChild",
                                {{"child"},
                                 {"repository", false},
                                 {"connection", false},
                                 {"branch", false},
                                 {"directory", false},
                                 {"official", false},
                                 {"icon", false},
                                 {"icon_type", false}}};
  auto fields = json::match_record(body, shape);
  if (!fields) return std::unexpected(fields.error().text());
  std::array<std::optional<std::string>, 8> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto* v = (*fields)[i];
    // Null means absent for the optional fields. Index 0 is not skipped, so "child": null reaches
    // get_string and is refused there.
    if (v == nullptr || (i > 0 && v->is_null())) continue;
    auto text = json::get_string(*v, shape.fields[i].name);
    if (!text) return std::unexpected(text.error().text());
    texts[i] = std::move(*text);
  }
  icon = std::move(texts[6]);
  icon_type = std::move(texts[7]);
  // The first member stays empty; create_child_request sets the module from the path, not from the
  // body. Dereferencing texts[0] relies on match_record having refused a body without child.
  return tool_kit::CreateModuleArgs{{},
                                    std::move(*texts[0]),
                                    std::move(texts[1]),
                                    std::move(texts[2]),
                                    std::move(texts[3]),
                                    std::move(texts[4]),
                                    std::move(texts[5])};
}

// None, the icon's bytes, or the icon refusal.
std::expected<std::optional<std::string>, std::string_view> check_child_icon(const std::optional<std::string>& type,
                                                                             const std::optional<std::string>& icon) {
  // An icon needs both its type and its bytes: neither means no icon was sent, one alone is
  // refused.
  if (!type && !icon) return std::optional<std::string>();
  if (!type || !icon) return std::unexpected(kIconRefusal);
  // Whitespace around the base64 text is trimmed before decoding. The image check judges the
  // decoded bytes, and its result is what gets saved later.
  auto bytes = codec::base64_decode(text::trim_unicode(*icon));
  if (!bytes) return std::unexpected(kIconRefusal);
  auto checked = check_icon_image(*type, *bytes);
  if (!checked) return std::unexpected(checked.error());
  return std::optional<std::string>(std::move(*checked));
}

// The icon written into the new child through its own bound write (no link
// followed, its storage cap, published whole at the commit), as the caller
// admitted there: a created module's source is the caller's choice, and its
// folder may hold a link where the icon goes.
boost::asio::awaitable<bool> save_child_icon(const AppState& app, const http::HeaderMap& headers, std::string child,
                                             const std::string& bytes) {
  // The caller is admitted anew in the child, on a copy of the headers that names it. The parent
  // session in create_child_request stays open meanwhile.
  http::HeaderMap there = headers;
  there.set("kavro-module", child);
  auto admitting = app_module_guard(app, std::move(there), child);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return false;
  auto saving = save_module_icon(*admitted, bytes);
  const int status = co_await std::move(saving);
  // finish_with is given the write's status, so true needs both a write that returned 0 and a
  // session that ended well.
  co_return finish_with(std::move(*admitted), status) == 0;
}

// The order of the checks matters. Body shape, module name and child name are settled before a
// session exists, then administrator rights, then the icon. The child is created only after all of
// these, since nothing below takes the module back.
boost::asio::awaitable<http::Response> create_child_request(Shared app, http::Request& request) {
  auto reading = http::read_json_body(request);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  std::optional<std::string> icon;
  std::optional<std::string> icon_type;
  auto args = read_create_child(*body, icon, icon_type);
  if (!args) co_return http::json_body_shape_refusal(args.error());
  const std::string module(request.param("module").value_or(""));
  if (!is_module_argument(module)) co_return http::Response::empty(400);
  // A name that makes no module is refused in words a person can act on.
  if (auto refused = module::child_name_refusal(args->child)) co_return plain(400, *refused);
  args->module = module;

  auto admitting = admit_app_module_request(*app, request.headers(), module);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(admitted->session);

  auto asking = parent_admin_read(session);
  const auto admin = co_await std::move(asking);
  if (admin.status == 401 || admin.status == 503) {
    log::warn(log::kMcpTarget,
              admin.status == 401 ? "app child placement refused on expired bound session"
                                  : "app child placement failed before placement",
              {{"parent", module}, {"child", args->child}, {"error", admin.error}, {"phase", "parent_admin_read"}});
    // On 503 the session is dropped without being ended. On 401 the end is tried and its result
    // ignored, so the 401 stands either way.
    if (admin.status == 503) co_return http::Response::empty(503);
    (void)request::finish_request_session(std::move(session));
    co_return http::Response::empty(401);
  }
  if (admin.status == 403) {
    if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
    co_return plain(403, kNotAdministratorText);
  }
  // Checked before creation, so that a bad icon refuses the request while there is no module to
  // leave behind.
  auto checked_icon = check_child_icon(icon_type, icon);
  if (!checked_icon) {
    if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
    co_return plain(400, checked_icon.error());
  }

  // The icon is left out of the recorded inputs: the row describes the call of the create tool,
  // whose arguments do not include one.
  nlohmann::json inputs = audit::audit_inputs({{"module", args->module},
                                               {"child", args->child},
                                               {"repository", or_null(args->repository)},
                                               {"connection", or_null(args->connection)},
                                               {"branch", or_null(args->branch)},
                                               {"directory", or_null(args->directory)},
                                               {"official", or_null(args->official)}});
  // Copies the inputs before they are moved into audited_app_action below.
  auto outputs_of = tool_summary(module_tools::kCreateModuleTool, inputs);
  const std::string requested = args->child;
  tool_kit::ServiceContext context;
  context.service =
      std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{app->env, app->db, app->database});
  // The closure takes the arguments over, which is why the requested name was copied out above for
  // the failure log. The captured context shares ownership of the service state, so the state
  // lasts as long as the call.
  audit::ToolBody create = [args = std::move(*args), context](request::RequestSession& s) mutable {
    return module_tools::create_child_module(std::move(args), s, context);
  };
  auto acting = audited_app_action(*app, session, admitted->user, std::string(module_tools::kCreateModuleTool),
                                   std::move(inputs), std::move(create), std::move(outputs_of));
  auto result = co_await std::move(acting);
  // Failures of the placement and of the audit row around it both answer 409; only the text
  // differs.
  if (!result) {
    log::warn(log::kMcpTarget, "app child placement failed",
              {{"parent", module}, {"child", requested}, {"error", result.error().text}});
    // Released unended: the failure may have left the session's last
    // operation unconfirmed.
    co_return plain(409, app_child_failure_text(result.error().text));
  }
  std::string answer = std::move(*result);
  // Without an icon the tool's answer goes out unchanged. With one, the outcome of the save is
  // added to it, and a failed save still answers 201 because the module exists.
  if (*checked_icon) {
    // This form of parse does not throw. An answer that is not a JSON object is replaced by an
    // empty one, in which no child is found, so the icon is reported as not saved.
    auto reply = nlohmann::json::parse(answer, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) reply = nlohmann::json::object();
    bool saved = false;
    // The name comes from the tool's answer, not from the request, and has to pass as a module
    // name before it goes into a header.
    if (const auto found = reply.find("child");
        found != reply.end() && found->is_string() && is_module_argument(found->get<std::string>())) {
      auto saving = save_child_icon(*app, request.headers(), found->get<std::string>(), **checked_icon);
      saved = co_await std::move(saving);
    }
    reply["icon_saved"] = saved;
    if (!saved) reply["icon_error"] = std::string(kIconNotSaved);
    answer = reply.dump();
  }
  // The parent session is ended last, after the icon. A failure here gives 503 although the module
  // has been created.
  if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
  co_return http::Response::json(201, std::move(answer));
}

// ---- DELETE /api/app/{module}/children/{child}

struct DeleteConfirmation {
  // Both strings are the caller's claims about the child. They go to delete_child_module as sent
  // and are not compared with anything here.
  std::string name;
  std::string incarnation;
};

// Both fields are required, and the dereferences of the matched entries rely on match_record
// having refused a body that lacks one.
std::expected<DeleteConfirmation, std::string> read_delete_child(const json::Value& body) {
  const json::RecordShape shape{"struct DeleteChildBody", {{"confirm_name"}, {"confirm_incarnation"}}, true, true};
  auto fields = json::match_record(body, shape);
  if (!fields) return std::unexpected(fields.error().text());
  auto name = json::get_string(*(*fields)[0], "confirm_name");
  if (!name) return std::unexpected(name.error().text());
  auto incarnation = json::get_string(*(*fields)[1], "confirm_incarnation");
  if (!incarnation) return std::unexpected(incarnation.error().text());
  return DeleteConfirmation{std::move(*name), std::move(*incarnation)};
}

constexpr std::string_view kDeletePrefix = "delete_module: ";

// The status and text a deletion failure is answered with.
std::pair<int, std::string> deletion_failure(std::string_view failure) {
  const auto has = [&](std::string_view code) { return failure.find(code) != std::string_view::npos; };
  // Status and text are chosen apart: the status from three codes, the text from the first match
  // below. "delete_module: has_children" gives 409 and the advice to delete the child modules
  // first.
  const int status = has("administrator_required") || has("root_protected") || has("parent_mismatch") ? 403 : 409;
  if (has("administrator_required")) return {status, "Operation not permitted / failed."};
  if (has("root_protected")) return {status, "The Root module cannot be deleted."};
  if (has("has_children")) {
    return {status,
            "Delete child modules first. This operation refuses modules that still have children, including "
            "disabled ones."};
  }
  if (has("confirmation_mismatch") || has("confirmation_required")) {
    return {status, "Confirmation did not match that module's exact current name and lifetime."};
  }
  if (has("parent_mismatch")) return {status, "That module is not a child of this parent."};
  // Reached only by a failure with none of the codes above. "delete_module: row locked" is shown
  // as "row locked".
  if (failure.starts_with(kDeletePrefix)) failure.remove_prefix(kDeletePrefix.size());
  const auto detail = text::trim_unicode(failure);
  if (detail.empty() || detail.find('\0') != std::string_view::npos) {
    return {status, "Could not delete that module. Check the module list before trying again."};
  }
  if (detail.size() <= kShownFailureBytes) return {status, std::string(detail)};
  // Keeps the head of a long text, where bounded_text_tail keeps the end.
  return {status, std::string(text::cut_at_char_boundary(detail, kShownFailureBytes))};
}

// Serves two callers. The parent's app is admitted to the parent directly; the child's own app is
// first admitted to the child and then again to the parent. Both routes end with a session in the
// parent, in which the administrator question and the deletion run.
boost::asio::awaitable<http::Response> delete_child_request(Shared app, http::Request& request) {
  auto reading = http::read_json_body(request);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto confirmation = read_delete_child(*body);
  if (!confirmation) co_return http::json_body_shape_refusal(confirmation.error());
  const std::string module(request.param("module").value_or(""));
  const std::string child(request.param("child").value_or(""));
  if (!is_module_argument(module) || !is_module_argument(child)) co_return http::Response::empty(400);

  // The parent's app, or the child's app deleting its own module; a header
  // that is not visible text names neither and is ignored.
  const auto named = request.headers().get_all("kavro-module");
  // Two headers could name two different modules, so the request is refused instead of one being
  // picked.
  if (named.size() > 1) co_return http::Response::empty(403);
  // No usable header means the parent. With parent "shop" and child "stock" in the path, a header
  // "stock" takes the self-deletion route, "shop" or none the direct one, and "other" gives 403.
  std::string target = module;
  if (named.size() == 1 && oauth::is_visible_header_value(named.front())) target = std::string(named.front());
  if (target != module && target != child) co_return http::Response::empty(403);
  http::HeaderMap headers = request.headers();
  // Writes the decided target back, so admission sees a usable name even where the header was
  // absent or ignored.
  headers.set("kavro-module", target);

  // Optional because the two branches below fill them; both are set on every path that gets past
  // the branches.
  std::optional<request::RequestSession> parent;
  std::optional<sealing::UserSession> user;
  if (target != module) {
    auto admitting = admit_app_module_request(*app, headers, child);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::move(admitted.error());
    // Read before the session is moved into finish_with. The child session serves only to show
    // that the caller was admitted to the child, and it is ended before the parent is opened.
    const bool own = admitted->session.ns == child;
    if (finish_with(std::move(admitted->session), 0) != 0) co_return http::Response::empty(own ? 503 : 403);
    if (!own) co_return http::Response::empty(403);
    headers.set("kavro-module", module);
    auto readmitting = admit_app_module_request(*app, headers, module);
    auto readmitted = co_await std::move(readmitting);
    // Whatever status the parent's admission refused with, the app sees 403; the real status is
    // kept in the log.
    if (!readmitted) {
      log::warn(log::kMcpTarget, "app child self-delete could not admit parent session",
                {{"module", module}, {"child", child}, {"status", std::to_string(readmitted.error().status)}});
      co_return http::Response::empty(403);
    }
    parent.emplace(std::move(readmitted->session));
    user.emplace(std::move(readmitted->user));
  } else {
    auto admitting = admit_app_module_request(*app, headers, module);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::move(admitted.error());
    parent.emplace(std::move(admitted->session));
    user.emplace(std::move(admitted->user));
  }
  request::RequestSession session = std::move(*parent);

  // Asked in the parent on both routes, so being admitted to the child is not enough to delete it.
  auto asking = parent_admin_read(session);
  const auto admin = co_await std::move(asking);
  if (admin.status == 503) co_return http::Response::empty(503);
  if (admin.status == 401) {
    (void)request::finish_request_session(std::move(session));
    co_return http::Response::empty(401);
  }
  // Only 403 is left at this point. It is passed through finish_with, so the session is ended
  // before the answer goes out.
  if (admin.status != 0) co_return http::Response::empty(finish_with(std::move(session), admin.status));

  nlohmann::json inputs = audit::audit_inputs({{"module", module},
                                               {"child", child},
                                               {"confirm_name", confirmation->name},
                                               {"confirm_incarnation", confirmation->incarnation}});
  auto outputs_of = tool_summary(module_tools::kDeleteModuleTool, inputs);
  tool_kit::ServiceContext context;
  context.service =
      std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{app->env, app->db, app->database});
  // Takes copies, since module and child are needed again in the failure log.
  tool_kit::DeleteModuleArgs args{module, child, confirmation->name, confirmation->incarnation};
  audit::ToolBody remove = [args = std::move(args), context](request::RequestSession& s) mutable {
    return module_tools::delete_child_module(std::move(args), s, context);
  };
  auto acting = audited_app_action(*app, session, *user, std::string(module_tools::kDeleteModuleTool),
                                   std::move(inputs), std::move(remove), std::move(outputs_of));
  auto result = co_await std::move(acting);
  if (!result) {
    log::warn(log::kMcpTarget, "app child deletion failed",
              {{"module", module}, {"child", child}, {"error", result.error().text}});
    // The answer is fixed before the session is ended and the end's own result is ignored, so the
    // caller reads why the deletion failed.
    auto [status, text] = deletion_failure(result.error().text);
    (void)request::finish_request_session(std::move(session));
    co_return plain(status, text);
  }
  // A 503 here comes after the deletion succeeded, so it does not mean the child still exists.
  if (finish_with(std::move(session), 0) != 0) co_return http::Response::empty(503);
  co_return http::Response::json(200, std::move(*result));
}

}  // namespace

// An empty object is accepted, because naming the module is optional. Members are checked one by
// one, so a repeated "module" is compared each time it appears.
RebuildBody check_rebuild_body(const json::Value& body, std::string_view module) {
  if (!body.is_object()) return RebuildBody::kNotValid;
  bool other_module = false;
  for (const auto& member : body.members()) {
    if (member.name != "module") return RebuildBody::kNotValid;
    if (!member.value.is_string()) return RebuildBody::kNotValid;
    // Noted and not returned at once, so that a malformed member further on still wins: a foreign
    // module followed by an unknown field gives kNotValid.
    if (member.value.as_string() != module) other_module = true;
  }
  return other_module ? RebuildBody::kNotThisModule : RebuildBody::kAccepted;
}

// Gives the end of a text behind an ellipsis, in at most kShownFailureBytes bytes. The mark is
// added even when nothing was cut, so the callers here pass only text above the bound.
std::string bounded_text_tail(std::string_view text) {
  // For 600 bytes the tail starts at byte 101, or at the next character start if that falls inside
  // one. The size test keeps the unsigned subtraction from wrapping on a short text.
  const std::size_t start = text::char_start_at_or_after(
      text, text.size() > kShownFailureBytes - 1 ? text.size() - (kShownFailureBytes - 1) : 0);
  std::string out(kEllipsis);
  out.append(text.substr(start));
  out.resize(text::cut_at_char_boundary(out, kShownFailureBytes).size());
  return out;
}

// Narrows a failure in steps: the administrator code has its own text, a detail of up to 500 bytes
// is shown whole, a longer one is reduced to its build failure lines, and one without such lines
// to its end.
std::string app_child_failure_text(std::string_view failure) {
  if (failure.find("administrator_required") != std::string_view::npos) return std::string(kNotAdministratorText);
  if (failure.starts_with(kCreatePrefix)) failure.remove_prefix(kCreatePrefix.size());
  // The kind of error the placement names for the operators' log is no
  // word for the person who reads the page.
  if (failure.starts_with(kDatabasePrefix)) failure.remove_prefix(kDatabasePrefix.size());
  const auto detail = text::trim_unicode(failure);
  if (detail.empty() || detail.find('\0') != std::string_view::npos) return std::string(kGenericChildText);
  if (detail.size() <= kShownFailureBytes) return std::string(detail);
  std::vector<std::string> picked;
  std::size_t pos = 0;
  // The last line has no newline after it, so its end is set to the size and the break leaves the
  // loop. Lines ending in CR LF lose the CR as well.
  while (pos <= detail.size()) {
    auto end = detail.find('\n', pos);
    if (end == std::string_view::npos) end = detail.size();
    auto line = detail.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (!line.empty() && is_build_failure_line(line)) picked.emplace_back(line);
    if (end == detail.size()) break;
  }
  if (picked.empty()) return bounded_text_tail(detail);
  std::string joined;
  for (const auto& line : picked) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // The picked lines can still be too long together; then the end of the joined text is kept.
  return joined.size() > kShownFailureBytes ? bounded_text_tail(joined) : joined;
}

// The handlers share one copy of the state, made here. Each handler coroutine takes the shared
// pointer by value, which keeps that copy alive while a request is suspended.
void add_app_action_routes(http::Router& router, const AppState& app) {
  auto shared = std::make_shared<const AppState>(app);
  router.post(
      "/api/app/{module}/build-web-app", [shared](http::Request& r) { return rebuild_web_app(shared, r); },
      http::RouteOptions{{}, true});
  router.post(
      "/api/app/{module}/pack", [shared](http::Request& r) { return post_app_pack(shared, r); },
      http::RouteOptions{{}, true});
  // This route sets its own body limit because its body may carry a base64 icon.
  router.post(
      "/api/app/{module}/children", [shared](http::Request& r) { return create_child_request(shared, r); },
      http::RouteOptions{http::BodyLimit::of(kIconBodyLimit), true});
  router.del(
      "/api/app/{module}/children/{child}", [shared](http::Request& r) { return delete_child_request(shared, r); },
      http::RouteOptions{{}, true});
}

}  // namespace kavro::app_api
