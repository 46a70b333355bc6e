/*
 * Serves the settings pages of a module's web app: the instance's backup files under
 * `module_root`, and one module's enrichment settings read through database parameters. Handlers
 * pass `settings_guard` before touching settings and get back a request session, which a
 * successful answer first has to finish; a finish that reports non-zero turns into 503. The backup
 * handlers work on files through `run_backup_action` and the backup settings helpers, while the
 * module handlers use the database the session names. The handlers share one immutable copy of the
 * application state made when the routes are added.
 */
#include "app_api/settings_endpoints.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "app_api/app_guard.hpp"
#include "app_api/backup_settings.hpp"
#include "app_api/instance_mutation.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "http/json_body.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "module_tools/apply_schema_body.hpp"
#include "oauth/user_sessions.hpp"
#include "text/unicode.hpp"
#include "url/url.hpp"

namespace kavro::app_api {
namespace {

using Shared = std::shared_ptr<const AppState>;
namespace ia = instance_action;

// Reads the three parameters in one RETURN, so they arrive as a single object and succeed or fail
// together.
constexpr std::string_view kSettingsStatement =
    "RETURN {body_file_types:$body_file_types, embedding_dims:$embedding_dims, "
    "default_user_timezone:$default_user_timezone};";
// Asked apart from the other settings, so that an error here costs only its own row and not the
// whole page.
constexpr std::string_view kExcludedDirsStatement = "RETURN $enrichment_excluded_dirs;";
// Counted in bytes, not characters: a text of exactly 4096 bytes is still shown, one of 4097 is
// hidden.
constexpr std::size_t kMaxShownSetting = 4096;

http::Response bare(int status) { return http::Response::empty(status); }

// Settings can change between two requests, so caches are told to keep no copy of the answer.
http::Response no_store_json(const json::Value& value) {
  auto response = http::Response::json(200, json::write_compact(value));
  response.headers.set("cache-control", "no-store");
  return response;
}

http::Response error_json(std::string_view text) {
  std::vector<json::Member> members;
  members.push_back(json::Member{"error", json::Value::string(std::string(text)), {}});
  return http::Response::json(400, json::write_compact(json::Value::object(std::move(members))));
}

// The first kavro-module value when it is visible ASCII (tabs allowed), else "".
std::string module_header_text(const http::HeaderMap& headers) {
  const auto values = headers.get_all("kavro-module");
  // A missing header and one with a refused byte both end as empty text. That is not "root", so
  // `settings_guard` with `root_only` answers 403 for either once the session has resolved.
  if (values.empty()) return {};
  const std::string_view value = values.front();
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return std::string(value);
}

// `verified` false marks a row whose value is a stand-by and not what the database answered; the
// row stays in the list with the state "unverified".
json::Value settings_row(std::string key, std::string label, json::Value value, bool verified = true) {
  std::vector<json::Member> members;
  members.push_back(json::Member{"key", json::Value::string(std::move(key)), {}});
  members.push_back(json::Member{"label", json::Value::string(std::move(label)), {}});
  members.push_back(json::Member{"state", json::Value::string(verified ? "active" : "unverified"), {}});
  members.push_back(json::Member{"value", std::move(value), {}});
  return json::Value::object(std::move(members));
}

json::Value settings_section(std::vector<json::Value> rows) {
  std::vector<json::Member> members;
  members.push_back(json::Member{"rows", json::Value::array(std::move(rows)), {}});
  return json::Value::object(std::move(members));
}

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode(text)); }

// The action's work on the backup files; the refusal or failure text.
std::expected<void, std::string> run_backup_action(const std::filesystem::path& root, const InstanceMutation& action) {
  // The bucket, region, auth and prefix are checked before the directory is made or a file is
  // written, so a refusal leaves the stored settings as they were.
  if (const auto* save = std::get_if<ia::SaveBackupS3>(&action)) {
    if (!is_backup_bucket(save->bucket)) return std::unexpected(std::string("Enter a valid Amazon S3 bucket name."));
    if (!is_backup_region(save->region)) return std::unexpected(std::string("Enter a valid Amazon S3 region."));
    if (!is_backup_auth(save->auth)) return std::unexpected(std::string("Choose host AWS role or access keys."));
    std::optional<std::string> prefix;
    // A prefix of nothing but white space counts as no prefix and skips normalization;
    // `render_s3_env` then receives an empty optional.
    if (save->prefix && !text::trim_unicode(*save->prefix).empty()) {
      auto normalized = normalize_backup_prefix(*save->prefix);
      if (!normalized) return std::unexpected(std::move(normalized.error()));
      prefix = std::move(*normalized);
    }
    auto dir = ensure_backup_dir(root);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Trimmed once, so the text written to s3.env and the text compared with "role" below are the
    // same.
    const auto auth = trimmed(save->auth);
    if (auto written = write_private_file(*dir / "s3.env",
                                          render_s3_env(trimmed(save->bucket), trimmed(save->region), auth, prefix));
        !written) {
      return written;
    }
    // Stored access keys have no use once the host role is chosen. They go only after s3.env has
    // been written, so a failed write does not cost the keys that the previous settings rely on.
    if (auth == "role") return remove_s3_key_files(root);
    return {};
  }
  if (const auto* keys = std::get_if<ia::SaveBackupS3Keys>(&action)) {
    if (!is_backup_key(keys->access_key)) {
      return std::unexpected(std::string("Enter an Amazon S3 access key between 16 and 128 characters."));
    }
    if (!is_backup_key(keys->secret_key)) {
      return std::unexpected(std::string("Enter an Amazon S3 secret key between 16 and 128 characters."));
    }
    // The mode is read from the files and not from this action, so a save of the S3 settings with
    // "keys" has to come before the keys themselves.
    if (read_s3_settings(root).auth != "keys") {
      return std::unexpected(std::string("Save Amazon S3 settings with access-key authentication before saving keys."));
    }
    auto dir = ensure_backup_dir(root);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Two separate writes, the access key first. When it fails the secret key is not written, and
    // its error is what the caller sees.
    if (auto written = write_private_file(*dir / "aws.access_key", trimmed(keys->access_key)); !written) return written;
    return write_private_file(*dir / "aws.secret_key", trimmed(keys->secret_key));
  }
  if (std::holds_alternative<ia::RemoveBackupS3Keys>(action)) return remove_s3_key_files(root);
  if (std::holds_alternative<ia::RemoveBackupS3>(action)) {
    // The settings file goes first; if its removal fails, the key files stay and the error is
    // returned.
    if (auto removed = remove_backup_file(root, "s3.env"); !removed) return removed;
    return remove_s3_key_files(root);
  }
  if (std::holds_alternative<ia::TestBackupS3>(action)) {
    return std::unexpected(std::string("The Amazon S3 connection check is retired."));
  }
  if (std::holds_alternative<ia::RemoveBackupDestination>(action)) return remove_backup_file(root, "destination.env");
  // Reached by whatever alternative is not handled above. A new alternative of `InstanceMutation`
  // needs its own branch before this line, or it would delete offhost.token.
  return remove_backup_file(root, "offhost.token");
}

boost::asio::awaitable<http::Response> get_instance_configuration(Shared app, http::Request& request) {
  // Named: the guard borrows the text until it has run.
  const std::string named = module_header_text(request.headers());
  auto guarding = settings_guard(*app, request.headers(), named, true);
  // The call is kept in a variable and awaited on its own line; `named` must live until the await
  // ends, because the guard takes the module as a string_view.
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return bare(guarded.error());
  std::vector<json::Member> members;
  members.push_back(json::Member{"backup", backup_settings_view(app->module_root), {}});
  // The view is already built at this point, but it is dropped for a 503 when the session does not
  // finish properly.
  if (finish_with(std::move(*guarded), 0) != 0) co_return bare(503);
  co_return no_store_json(json::Value::object(std::move(members)));
}

boost::asio::awaitable<http::Response> save_instance_configuration(Shared app, http::Request& request) {
  // The decoder ignores the parsed value it is given and reads the action from the raw body text,
  // which is what `read_instance_mutation` takes.
  http::JsonBodyDecoder<InstanceMutation> decode = [&request](const json::Value&) {
    return read_instance_mutation(request.body());
  };
  auto reading = http::read_json_body_as<InstanceMutation>(request, std::move(decode));
  auto body = co_await std::move(reading);
  // The body is read before the guard runs, so a body that cannot be decoded gets its own error
  // answer without a session being opened.
  if (!body) co_return std::move(body.error());
  // Named: the guard borrows the text until it has run.
  const std::string named = module_header_text(request.headers());
  auto guarding = settings_guard(*app, request.headers(), named, true);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return bare(guarded.error());
  const std::filesystem::path root(app->module_root);
  auto done = run_backup_action(root, *body);
  // The session is finished whether or not the action succeeded, and a failed finish takes
  // precedence: 503 is answered before the action's own text is considered for a 400.
  if (finish_with(std::move(*guarded), 0) != 0) co_return bare(503);
  if (!done) co_return error_json(done.error());
  std::vector<json::Member> members;
  // The view is built again from the files after the change, so the answer shows what is now
  // stored and not what the request asked for.
  members.push_back(json::Member{"backup", backup_settings_view(root), {}});
  co_return no_store_json(json::Value::object(std::move(members)));
}

boost::asio::awaitable<http::Response> get_module_configuration(Shared app, http::Request& request) {
  const std::string module(request.param("module").value_or(""));
  auto guarding = settings_guard(*app, request.headers(), module, false);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return bare(guarded.error());
  request::RequestSession session = std::move(*guarded);
  // The parameters are read over a system connection to the session's namespace and database,
  // opened only after the guard has admitted the caller.
  auto connecting = db::module_system_connection(app->env, session.ns, session.database);
  auto system = co_await std::move(connecting);
  std::optional<json::Value> document;
  if (system) {
    auto asking = db::query_statement(db::QueryBindings(*system, std::string(kSettingsStatement)));
    auto settings = co_await std::move(asking);
    // Without the main settings there is no document and the answer is 503. If only the folder
    // list fails, the document is still built, with nullopt in its place.
    if (settings) {
      auto listing = db::query_statement(db::QueryBindings(*system, std::string(kExcludedDirsStatement)));
      auto excluded = co_await std::move(listing);
      document = module_configuration_document(
          *settings, excluded ? std::optional<json::Value>(std::move(*excluded)) : std::nullopt);
    }
  }
  // `finish_with` stands on the left of the || so that it runs even when no document was built;
  // swapped, a failed read would skip finishing the session.
  if (finish_with(std::move(session), 0) != 0 || !document) co_return bare(503);
  co_return no_store_json(*document);
}

boost::asio::awaitable<http::Response> run_configuration_action(Shared app, http::Request& request) {
  // Yields only the action's name. A body that is no object is reported like one without the
  // field, since both leave `action` null.
  http::JsonBodyDecoder<std::string> decode = [](const json::Value& body) -> std::expected<std::string, std::string> {
    const auto* action = body.is_object() ? body.find("action") : nullptr;
    if (action == nullptr) return std::unexpected(std::string("missing field `action`"));
    if (!action->is_string()) return std::unexpected(std::string("invalid type: expected a string for `action`"));
    return action->as_string();
  };
  auto reading = http::read_json_body_as<std::string>(request, std::move(decode));
  auto action = co_await std::move(reading);
  if (!action) co_return std::move(action.error());
  const std::string module(request.param("module").value_or(""));
  // Answered before the guard, since nothing is read or run for it; the text points to the route
  // that does the work now.
  if (*action == "build_web_app") {
    co_return error_json("The configuration action build_web_app is retired. POST /api/app/" + module +
                         "/build-web-app builds this module.");
  }
  // Other unknown names get a 400 with no body, also before a session is opened.
  if (*action != "apply_schema") co_return bare(400);
  auto guarding = settings_guard(*app, request.headers(), module, false);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return bare(guarded.error());
  request::RequestSession session = std::move(*guarded);
  auto applying = module_tools::apply_schema_body(
      session, module_tools::ApplySchemaInputs{app->env, std::nullopt, std::nullopt, std::nullopt});
  auto receipt = co_await std::move(applying);
  if (!receipt) co_return error_json(receipt.error().text);
  // The receipt is sent on as the response body as it stands, so it is parsed once just to make
  // sure that it is JSON.
  if (!json::read(*receipt)) co_return error_json("Receipt unavailable");
  if (finish_with(std::move(session), 0) != 0) co_return bare(503);
  co_return http::Response::json(200, std::move(*receipt));
}

}  // namespace

boost::asio::awaitable<std::expected<request::RequestSession, int>> settings_guard(const AppState& app,
                                                                                   const http::HeaderMap& headers,
                                                                                   std::string_view module,
                                                                                   bool root_only) {
  // The root-only part comes first, so a caller outside root is refused before the module guard is
  // asked. A token without a caller module passes; one issued for another module gets 403 even if
  // the header says "root".
  if (root_only) {
    auto resolving = oauth::user_session_from_request(*app.auth, headers);
    auto user = co_await std::move(resolving);
    if (!user) co_return std::unexpected(user.error());
    if (module != "root" || (user->caller_module && *user->caller_module != "root")) co_return std::unexpected(403);
  }
  auto guarding = app_module_guard(app, headers, module);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return std::unexpected(guarded.error().status);
  auto checking = administrator_check(*guarded);
  // The check answers 0 for an admitted caller and otherwise the HTTP status to send. Only then
  // does the session pass to the handler, which has to finish it.
  if (const int refused = co_await std::move(checking); refused != 0) co_return std::unexpected(refused);
  co_return std::move(*guarded);
}

std::string display_safe_setting(std::string_view text) {
  // Only texts containing "://" are judged as URLs. One with `?k=v` at its end is replaced by the
  // sensitive-URL text, while a plain one goes on to the length and control character checks
  // below.
  if (text.find("://") != std::string_view::npos) {
    const auto parsed = url::parse(text);
    if (!parsed) return "Configured; invalid URL hidden";
    if (parsed->has_credentials() || parsed->query || parsed->fragment) return "Configured; sensitive URL hidden";
  }
  if (text.size() > kMaxShownSetting) return "Configured; value hidden";
  std::size_t at = 0;
  // Goes by code points because a byte test would misjudge UTF-8: byte 0x85 is part of the
  // printable U+00C5 (C3 85), yet U+0085 (C2 85) is a control. `next_code_point` moves `at`
  // forward, which is what ends the loop.
  while (at < text.size()) {
    const auto cp = text::next_code_point(text, at);
    if (cp && (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F))) return "Configured; value hidden";
  }
  return std::string(text);
}

json::Value module_configuration_document(const json::Value& settings, const std::optional<json::Value>& excluded) {
  // Settings that are no object act as if each member were absent, so the document keeps its full
  // shape with fallback values.
  auto member = [&settings](std::string_view name) -> const json::Value* {
    return settings.is_object() ? settings.find(name) : nullptr;
  };
  const auto* file_types = member("body_file_types");
  const auto* timezone = member("default_user_timezone");
  const auto* dims = member("embedding_dims");
  // An answer that is not an array counts as unknown too: the row then shows an empty list marked
  // "unverified", which tells it apart from a list that really is empty.
  const bool dirs_known = excluded && excluded->is_array();

  json::Value timezone_value = timezone != nullptr && timezone->is_string()
                                   ? json::Value::string(display_safe_setting(timezone->as_string()))
                                   : json::Value::string("UTC fallback");
  // A number passes through unchanged, a string goes through the display check, and an absent
  // member becomes null.
  json::Value dims_value = dims == nullptr     ? json::Value()
                           : dims->is_string() ? json::Value::string(display_safe_setting(dims->as_string()))
                                               : *dims;
  std::vector<json::Value> sections;
  sections.push_back(settings_section(
      {settings_row("body_file_types", "Enrichment text extensions", file_types ? *file_types : json::Value()),
       settings_row("enrichment_excluded_dirs", "Folders excluded from AI enrichment",
                    dirs_known ? *excluded : json::Value::array({}), dirs_known)}));
  sections.push_back(
      settings_section({settings_row("default_user_timezone", "Default timezone for new users",
                                     std::move(timezone_value), timezone != nullptr && !timezone->is_null())}));
  sections.push_back(settings_section({settings_row("embedding_dims", "Embedding dimensions", std::move(dims_value))}));
  std::vector<json::Member> members;
  members.push_back(json::Member{"sections", json::Value::array(std::move(sections)), {}});
  return json::Value::object(std::move(members));
}

void add_settings_routes(http::Router& router, const AppState& app) {
  // The copy is held by shared_ptr, and each handler takes that pointer by value, so the state
  // lives as long as a suspended coroutine needs it, whatever becomes of `app`.
  auto shared = std::make_shared<const AppState>(app);
  router.get("/api/app/root/instance-configuration",
             [shared](http::Request& r) { return get_instance_configuration(shared, r); });
  router.post(
      "/api/app/root/instance-configuration",
      [shared](http::Request& r) { return save_instance_configuration(shared, r); }, http::RouteOptions{{}, true});
  router.get("/api/app/{module}/configuration",
             [shared](http::Request& r) { return get_module_configuration(shared, r); });
  router.post(
      "/api/app/{module}/configuration", [shared](http::Request& r) { return run_configuration_action(shared, r); },
      http::RouteOptions{{}, true});
}

}  // namespace kavro::app_api
