/*
 * Serves, stores and clears module icons over HTTP. Each handler obtains a session for the module
 * in the path, works on the icon file through it, and gives the session up to be finished before
 * the response is returned. The reads share read_module_icon and icon_response, so the child and
 * ancestor routes differ only in lengthening or shortening the target's chain. Uploads and
 * deletions share store_icon, and an upload's image is checked before a session is asked for.
 */
#include "app_api/module_icons.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "app_api/app_guard.hpp"
#include "async/blocking.hpp"
#include "db/connection.hpp"
#include "json/writer.hpp"
#include "oauth/header_value.hpp"
#include "repo/bound_write.hpp"
#include "repo/repo_access.hpp"
#include "text/utf8.hpp"

namespace kavro::app_api {
namespace {

namespace asio = boost::asio;
using SharedApp = std::shared_ptr<const AppState>;

// No LIMIT: when the database scans the `enabled` index it applies a limit
// before the rest of the condition, and the child would be lost among the
// first enabled modules. A parent has few children under one key anyway.
constexpr std::string_view kVisibleChild =
    "SELECT <string>record::id(id) AS module, <string>incarnation AS incarnation FROM module WHERE parent = "
    "type::record('module', $parent) AND key = $key AND enabled = true;";
// Adds the parent's incarnation to the condition, but returns the same two columns in the same
// order as the visible-child statement, because child_row compares the rows as text.
constexpr std::string_view kRegistryChild =
    "SELECT <string>record::id(id) AS module, <string>incarnation AS incarnation FROM module WHERE parent = "
    "type::record('module', $parent) AND parent_incarnation = <uuid>$parent_incarnation AND key = $key AND enabled "
    "= true;";

// The Content-Type's essence, or empty when absent or not visible ASCII.
std::string_view declared_type(const http::Request& request) {
  const auto header = request.header("content-type");
  if (!header || !oauth::is_visible_header_value(*header)) return {};
  // Parameters are cut off: "image/png; x=1" yields "image/png". Without a semicolon the whole
  // header is taken.
  return text::trim_unicode(header->substr(0, header->find(';')));
}

std::string param(const http::Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(""));
}

// The outcome of a read with the session ended; a failed end drops it.
http::Response finish_icon(request::RequestSession session, IconRead read) {
  if (!request::finish_request_session(std::move(session))) return http::Response::empty(503);
  return icon_response(std::move(read));
}

// The child's {module, incarnation} row, when exactly one enabled child has
// this key both as the caller sees the target and in the registry at the
// target's incarnation, and the two agree.
asio::awaitable<std::expected<json::Value, int>> child_row(const AppState& app, const request::RequestSession& session,
                                                           const std::string& key) {
  const request::Bindings bindings{{"parent", json::Value::string(session.ns)}, {"key", json::Value::string(key)}};
  // Asked through the session first, so a child the caller cannot see ends in 404 before the
  // registry is consulted.
  auto seeing = request::request_query(session, std::string(kVisibleChild), bindings);
  auto seen = co_await std::move(seeing);
  if (!seen || !seen->is_array()) co_return std::unexpected(503);
  // Exactly one row is required. Since the statement has no LIMIT, duplicates show up here and are
  // refused as well.
  if (seen->items().size() != 1) co_return std::unexpected(404);

  auto reading = db::query_statement(db::QueryBindings(app.db, std::string(kRegistryChild))
                                         .bind("parent", session.ns)
                                         .bind("parent_incarnation", session.incarnation)
                                         .bind("key", key));
  auto listed = co_await std::move(reading);
  if (!listed || !listed->is_array()) co_return std::unexpected(503);
  if (listed->items().size() != 1) co_return std::unexpected(404);

  const auto& row = listed->items().front();
  // Equal text means equal id and incarnation. If the child is replaced between the two reads, the
  // rows differ and the answer is 404.
  if (json::write_compact(row) != json::write_compact(seen->items().front())) co_return std::unexpected(404);
  // get_child_icon dereferences both members without testing them, so their presence and string
  // type must be established here.
  const auto* module = row.find("module");
  const auto* incarnation = row.find("incarnation");
  if (!module || !module->is_string() || !is_module_argument(module->as_string())) co_return std::unexpected(404);
  if (!incarnation || !incarnation->is_string()) co_return std::unexpected(404);
  co_return row;
}

asio::awaitable<http::Response> get_module_icon(SharedApp app, http::Request& request) {
  const auto module = param(request, "module");
  auto guarding = app_module_guard(*app, request.headers(), module);
  auto session = co_await std::move(guarding);
  if (!session) co_return std::move(session.error());
  // The read has to finish before the session is moved into finish_icon.
  auto reading = read_module_icon(session->repo_target());
  auto read = co_await std::move(reading);
  co_return finish_icon(std::move(*session), std::move(read));
}

// The guard admits the caller to the parent named in the path; whether the child may be shown is
// settled by child_row.
asio::awaitable<http::Response> get_child_icon(SharedApp app, http::Request& request) {
  const auto module = param(request, "module");
  auto guarding = app_module_guard(*app, request.headers(), module);
  auto session = co_await std::move(guarding);
  if (!session) co_return std::move(session.error());
  const std::string key = param(request, "child");
  auto finding = child_row(*app, *session, key);
  auto child = co_await std::move(finding);
  // The session is finished on this path too, and only then does the lookup's status go out.
  if (!child) co_return finish_icon(std::move(*session), IconFailed{child.error()});
  auto target = session->repo_target();
  // Extends the parent's chain by one entry: a target with chain a and child b becomes a, b. The
  // incarnation ties the read to the very child that was looked up.
  target.chain.push_back({child->find("module")->as_string(), child->find("incarnation")->as_string(), key});
  auto reading = read_module_icon(std::move(target));
  auto read = co_await std::move(reading);
  co_return finish_icon(std::move(*session), std::move(read));
}

asio::awaitable<http::Response> get_ancestor_icon(SharedApp app, http::Request& request) {
  const auto text = request.param("index").value_or("");
  std::uint64_t index = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), index);
  // from_chars stops at the first non-digit, so the end pointer must be compared as well. "",
  // "-1", "1x" and values beyond 64 bits all answer 400, before a session is asked for.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
    co_return http::Response::text(400, "Invalid URL: Cannot parse `index` to a `u64`");
  }
  const auto module = param(request, "module");
  auto guarding = app_module_guard(*app, request.headers(), module);
  auto session = co_await std::move(guarding);
  if (!session) co_return std::move(session.error());
  // 0 is the root; i names the chain's entry i − 1; the target itself is
  // never its own ancestor.
  if (index >= session->chain.size()) co_return finish_icon(std::move(*session), IconFailed{404});
  auto target = session->repo_target();
  // For a chain a, b, c, index 2 keeps a and b and so reads b's icon; index 0 keeps nothing and
  // reads the root's. The bound checked above means this can only shorten the chain.
  target.chain.resize(static_cast<std::size_t>(index));
  auto reading = read_module_icon(std::move(target));
  auto read = co_await std::move(reading);
  co_return finish_icon(std::move(*session), std::move(read));
}

// PUT with the checked bytes, DELETE with none.
asio::awaitable<http::Response> store_icon(SharedApp app, http::Request& request, std::string_view bytes) {
  // `bytes` is only a view, so its storage must stay alive until this coroutine has completed.
  const auto module = param(request, "module");
  auto guarding = app_module_guard(*app, request.headers(), module);
  auto session = co_await std::move(guarding);
  if (!session) co_return std::move(session.error());
  auto checking = administrator_check(*session);
  int status = co_await std::move(checking);
  // Status 0 means no refusal so far, and the write starts only then. Refusal, failure and success
  // all leave through finish_with, so the session is handed over once in each case.
  if (status == 0) {
    auto saving = save_module_icon(*session, bytes);
    status = co_await std::move(saving);
  }
  co_return http::Response::empty(finish_with(std::move(*session), status == 0 ? 204 : status));
}

asio::awaitable<http::Response> put_module_icon(SharedApp app, http::Request& request) {
  auto checked = check_icon_image(declared_type(request), request.body());
  if (!checked) co_return http::Response::text(400, std::string(checked.error()));
  // `checked` stays in this coroutine's frame and so outlives the view passed on here.
  auto storing = store_icon(std::move(app), request, *checked);
  co_return co_await std::move(storing);
}

asio::awaitable<http::Response> delete_module_icon(SharedApp app, http::Request& request) {
  // The empty view is what asks for a clear. An upload cannot cause one, since check_icon_image
  // refuses empty bytes.
  auto storing = store_icon(std::move(app), request, {});
  co_return co_await std::move(storing);
}

}  // namespace

std::string_view icon_content_type(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  // A WebP file has "RIFF" at 0, a four-byte length at 4 and "WEBP" at 8, so the length is
  // skipped. The size test must come first, because substr throws when its start lies past the
  // end.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

std::expected<std::string, std::string_view> check_icon_image(std::string_view content_type, std::string_view bytes) {
  // Exactly 262144 bytes still pass; one more is refused.
  if (bytes.empty() || bytes.size() > kModuleIconLimit) return std::unexpected(kIconRefusal);
  const auto kind = icon_content_type(bytes);
  // The detected kind must equal the declared type, case included: JPEG bytes sent as "image/png"
  // are refused, and so is "Image/PNG" for a real PNG.
  if (kind.empty() || kind != content_type) return std::unexpected(kIconRefusal);
  return std::string(bytes);
}

asio::awaitable<IconRead> read_module_icon(module::RepoTarget target) {
  // The target is moved into the callable, so the blocking job owns what it reads from.
  auto reading = async::run_blocking(
      [target = std::move(target)] { return repo::read_repo_file(target, kModuleIconPath, kModuleIconLimit); });
  auto read = co_await std::move(reading);
  // Three layers are unwrapped in turn: the blocking call, the repository read, and the optional
  // file content. A failure of the call itself is a 503, never a missing icon.
  if (!read) co_return IconFailed{503};
  if (!*read) {
    // A link, a directory, an oversized file: no icon, as a missing one.
    const auto kind = read->error().kind();
    if (kind == repo::RepoCommitError::Kind::kIo || kind == repo::RepoCommitError::Kind::kInvalidName ||
        kind == repo::RepoCommitError::Kind::kTooLarge) {
      co_return IconAbsent{};
    }
    co_return IconFailed{503};
  }
  if (!**read) co_return IconAbsent{};
  auto bytes = std::move(***read);
  const auto kind = icon_content_type(bytes);
  // An empty file has no known signature and ends here, which is how a cleared icon comes to read
  // as absent.
  if (kind.empty()) co_return IconAbsent{};
  co_return IconFound{std::string(kind), std::move(bytes)};
}

asio::awaitable<int> save_module_icon(const request::RequestSession& session, std::string_view bytes) {
  auto beginning = repo::begin_bound_write(session, std::string(kModuleIconPath), kModuleIconLimit);
  auto write = co_await std::move(beginning);
  if (!write) co_return 409;
  // For a clear no chunk is written, but the commit below still runs and stores an empty file.
  if (!bytes.empty() && !repo::write_bound_chunk(*write, bytes)) co_return 409;
  auto committing = repo::commit_bound_write(std::move(*write));
  auto committed = co_await std::move(committing);
  co_return committed ? 0 : 409;
}

http::Response icon_response(IconRead read) {
  if (auto* found = std::get_if<IconFound>(&read)) {
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", found->content_type);
    // Access is decided per request, so caches must not keep the image. With nosniff the browser
    // keeps to the type derived from the bytes.
    response.headers.set("cache-control", "private, no-store");
    response.headers.set("x-content-type-options", "nosniff");
    response.body = std::move(found->bytes);
    return response;
  }
  if (const auto* failed = std::get_if<IconFailed>(&read)) return http::Response::empty(failed->status);
  return http::Response::empty(404);
}

void add_module_icon_routes(http::Router& router, const AppState& app) {
  auto shared = std::make_shared<const AppState>(app);
  // The body limit lies above the icon limit, so an upload of, say, 300000 bytes still reaches
  // check_icon_image and gets its explanatory text.
  const http::RouteOptions limited{http::BodyLimit::of(kIconBodyLimit)};
  router.get("/api/app/{module}/children/{child}/icon",
             [shared](http::Request& r) { return get_child_icon(shared, r); });
  router.get("/api/app/{module}/ancestors/{index}/icon",
             [shared](http::Request& r) { return get_ancestor_icon(shared, r); });
  router.get(
      "/api/app/{module}/icon", [shared](http::Request& r) { return get_module_icon(shared, r); }, limited);
  router.put(
      "/api/app/{module}/icon", [shared](http::Request& r) { return put_module_icon(shared, r); }, limited);
  router.del(
      "/api/app/{module}/icon", [shared](http::Request& r) { return delete_module_icon(shared, r); }, limited);
}

}  // namespace kavro::app_api
