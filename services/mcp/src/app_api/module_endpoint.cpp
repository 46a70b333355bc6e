/*
 * Turns a request path that names a chain of modules into a request for the authorization server's
 * own routes. The path is parsed first, then the chain is looked up one module at a time from the
 * root, each step feeding its id and incarnation into the next query. The last module found scopes
 * a copy of the authorization state, which travels to the routes in the forwarded request's
 * extensions, while the body is still pulled from the original request. A failure before the
 * hand-over ends the request with a bare status.
 */
#include "app_api/module_endpoint.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "app_api/app_guard.hpp"
#include "auth_server/scoped_authorization.hpp"
#include "db/connection.hpp"
#include "registry/module_row.hpp"
#include "text/trailing_slashes.hpp"
#include "text/utf8.hpp"

namespace kavro::app_api {
namespace {

namespace asio = boost::asio;

// Compared whole with what follows the last module key, so "/token/" or "/mcp/x" is not an
// endpoint.
constexpr std::array<std::string_view, 8> kEndpointPaths{
    "/mcp",
    "/authorize",
    "/token",
    "/revoke",
    "/register",
    "/.well-known/oauth-authorization-server",
    "/.well-known/oauth-protected-resource",
    "/.well-known/oauth-protected-resource/mcp",
};

// Fetches the parent and enabled fields instead of filtering on them, so that resolve_root can
// tell an unreadable row from one that must not be served.
constexpr std::string_view kRootRow =
    "SELECT <string>record::id(id) AS id, <string>incarnation AS incarnation, enabled, parent, parent_incarnation "
    "FROM ONLY type::record('module', $root);";
// Matching the parent's incarnation as well as its id leaves out children recorded under another
// incarnation of the same id.
constexpr std::string_view kChildRows =
    "SELECT <string>record::id(id) AS id, <string>incarnation AS incarnation FROM module WHERE key = $key AND "
    "enabled = true AND parent = type::record('module', $parent) AND parent_incarnation = <uuid>$parent_incarnation;";

// One resolved step of the chain. Both values are needed together, since the next child lookup
// binds them both.
struct Resolved {
  std::string id;
  std::string incarnation;
};

// The discovery documents at "/.well-known/<name>/modules/…" are served as
// "/modules/…/.well-known/<name>" (the protected resource's "/mcp" suffix
// moving along).
std::string rewrite_well_known(std::string_view path) {
  // Example: "/.well-known/oauth-protected-resource/modules/a/mcp" becomes
  // "/modules/a/.well-known/oauth-protected-resource/mcp". A path that fits neither prefix comes
  // back unchanged.
  for (const std::string_view name : {"oauth-authorization-server", "oauth-protected-resource"}) {
    const std::string prefix = "/.well-known/" + std::string(name) + "/modules/";
    if (!path.starts_with(prefix)) continue;
    std::string m = "modules/" + std::string(path.substr(prefix.size()));
    std::string suffix;
    // Only the protected resource has an endpoint ending in "/mcp". For the other document the
    // suffix stays among the module segments, and the endpoint comparison then rejects the path.
    if (name == "oauth-protected-resource" && m.ends_with("/mcp")) {
      m.resize(m.size() - 4);
      suffix = "/mcp";
    }
    return "/" + m + "/.well-known/" + std::string(name) + suffix;
  }
  return std::string(path);
}

std::optional<std::string> text_of(const registry::ModuleRow& row, std::string_view name) {
  auto text = registry::module_row_string_field(row, name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The root's row: 404 when it is missing, has a parent or is disabled, 503
// when it cannot be read or is malformed.
asio::awaitable<std::expected<Resolved, int>> resolve_root(const AppState& app) {
  // A root id that is no valid module argument comes from the service's state, not from the
  // caller's path, hence 503 before any query is made.
  if (!is_module_argument(app.root_module)) co_return std::unexpected(503);
  auto reading = db::query_statement(db::QueryBindings(app.db, std::string(kRootRow)).bind("root", app.root_module));
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(503);
  auto row = registry::parse_module_row(*answer);
  if (!row) co_return std::unexpected(503);
  if (!*row) co_return std::unexpected(404);
  const auto& r = **row;
  // Tested before the parent itself, so a row rejected here answers 503 even where the next test
  // would have said 404.
  if (registry::has_incomplete_parent_reference(r)) co_return std::unexpected(503);
  const auto parent = r.find("parent");
  const auto enabled = r.find("enabled");
  if (!registry::is_none_value(parent == r.end() ? nullptr : &parent->second)) co_return std::unexpected(404);
  // A missing or non-boolean flag counts as disabled.
  if (enabled == r.end() || !enabled->second.is_bool() || !enabled->second.as_bool()) co_return std::unexpected(404);
  auto id = text_of(r, "id");
  auto incarnation = text_of(r, "incarnation");
  if (!id || !incarnation || *id != app.root_module) co_return std::unexpected(503);
  co_return Resolved{std::move(*id), std::move(*incarnation)};
}

// The one enabled child of `parent`'s current incarnation with this key.
asio::awaitable<std::expected<Resolved, int>> resolve_child(const AppState& app, const Resolved& parent,
                                                            const std::string& key) {
  auto reading = db::query_statement(db::QueryBindings(app.db, std::string(kChildRows))
                                         .bind("key", key)
                                         .bind("parent", parent.id)
                                         .bind("parent_incarnation", parent.incarnation));
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(503);
  auto rows = registry::parse_module_rows(*answer);
  if (!rows) co_return std::unexpected(503);
  // No row means no such child. Several rows are refused as well, so one is never picked
  // arbitrarily.
  if (rows->size() != 1) co_return std::unexpected(404);
  auto id = text_of(rows->front(), "id");
  auto incarnation = text_of(rows->front(), "incarnation");
  if (!id || !incarnation) co_return std::unexpected(503);
  // This id becomes the parent binding of the next step and finally served_module, so it must be a
  // valid argument with no blanks around it.
  if (!is_module_argument(*id) || text::trim_unicode(*id) != *id) co_return std::unexpected(503);
  co_return Resolved{std::move(*id), std::move(*incarnation)};
}

// The body of the request being handed on, read from it as the receiving
// route chooses: streamed, or buffered up to that route's limit.
class ForwardedBody final : public http::BodySource {
 public:
  // Keeps a pointer, not a copy: the original request must outlive this body.
  // serve_module_endpoint ensures that by awaiting the routes while its own caller still holds the
  // request.
  explicit ForwardedBody(http::Request& original) : original_(&original) {
    if (const auto length = original.header("content-length")) {
      std::uint64_t n = 0;
      const auto* end = length->data() + length->size();
      // The whole header must be one decimal number that fits 64 bits: "12" declares 12, while
      // "12a", " 12" or an overflowing value leaves the length undeclared.
      if (auto [p, ec] = std::from_chars(length->data(), end, n); ec == std::errc() && p == end) declared_ = n;
    }
  }
  asio::awaitable<std::expected<std::optional<std::string>, http::BodyError>> next() override {
    co_return co_await original_->read_chunk();
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  bool finished() const override { return original_->body_finished(); }

 private:
  http::Request* original_;
  std::optional<std::uint64_t> declared_;
};

// Visible ASCII without blanks: what a request target may hold.
bool valid_target(std::string_view target) {
  for (const unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  // The emptiness test has to come first, because front() is undefined on an empty view.
  return !target.empty() && target.front() == '/';
}

// The shared pointers are taken by value so that the coroutine frame keeps the state and the
// routes alive across its suspensions.
asio::awaitable<http::Response> serve_module_endpoint(std::shared_ptr<const AppState> app,
                                                      std::shared_ptr<const http::Router> oauth_routes,
                                                      http::Request& request) {
  auto parsed = parse_module_endpoint_path(request.original_path());
  if (!parsed) co_return http::Response::empty(404);

  auto rooting = resolve_root(*app);
  auto current = co_await std::move(rooting);
  if (!current) co_return http::Response::empty(current.error());
  // For keys a and b this goes from the root to a, then to b. `current` is lent to the lookup by
  // reference and replaced only once that lookup has finished.
  for (const auto& key : parsed->keys) {
    auto walking = resolve_child(*app, *current, key);
    auto next = co_await std::move(walking);
    if (!next) co_return http::Response::empty(next.error());
    current = std::move(next);
  }

  // Works on a copy, so the issuer, origin and module set below never reach the service's own
  // state or another request.
  auto scoped = std::make_shared<oauth::AuthorizationState>(*app->auth);
  // mount_path starts with a slash, so trailing ones are removed first. An issuer ending in "/"
  // would otherwise give "//modules/a".
  scoped->issuer = std::string(text::without_trailing_slashes(app->auth->issuer)) + parsed->mount_path;
  scoped->public_origin = std::string(text::without_trailing_slashes(app->auth->public_origin)) + parsed->mount_path;
  scoped->served_module = current->id;
  // The copy already shares the service's code table and sign-in throttle.

  std::string target = parsed->endpoint_path;
  // The second test preserves a "?" that has nothing after it.
  if (!request.query().empty() || request.target().find('?') != std::string::npos) {
    target += "?" + request.query();
  }
  // The endpoint path comes from the fixed list, so only the caller's query can fail here.
  if (!valid_target(target)) co_return http::Response::empty(400);
  // The same request at the endpoint path: method, headers and body as
  // they came, with the module's state for the routes to serve with.
  http::Request forwarded(request.method(), std::move(target), request.headers(),
                          std::make_unique<ForwardedBody>(request));
  forwarded.set_remote_address(request.remote_address());
  // Assignment replaces the whole set, so the scoped state has to be inserted after it.
  forwarded.extensions() = request.extensions();
  forwarded.extensions().insert(auth_server::ScopedAuthorization{std::move(scoped)});
  auto handling = oauth_routes->handle(forwarded);
  co_return co_await std::move(handling);
}

}  // namespace

// Example: "/modules/a/modules/b/token" gives the keys a and b, the mount path
// "/modules/a/modules/b" and the endpoint "/token".
std::optional<ModuleEndpointPath> parse_module_endpoint_path(std::string_view raw) {
  const std::string path = rewrite_well_known(raw.empty() ? std::string_view("/") : raw);
  std::string_view rest(path);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  ModuleEndpointPath out;
  std::size_t at = 0;
  // Consumes "modules" and key in pairs, so a module may itself have the key "modules". An empty
  // key stops the loop, and what is left must then match an endpoint.
  while (at + 1 < segments.size() && segments[at] == "modules" && !segments[at + 1].empty()) {
    out.keys.emplace_back(segments[at + 1]);
    out.mount_path += "/modules/" + std::string(segments[at + 1]);
    at += 2;
  }
  if (out.keys.empty()) return std::nullopt;
  out.endpoint_path = "/";
  // With nothing left, as for "/modules/a", the endpoint stays "/", which is not in the list.
  for (std::size_t i = at; i < segments.size(); ++i) {
    if (i > at) out.endpoint_path += "/";
    out.endpoint_path += segments[i];
  }
  bool known = false;
  for (const auto endpoint : kEndpointPaths) known = known || endpoint == out.endpoint_path;
  if (!known) return std::nullopt;
  return out;
}

http::Handler module_endpoint_handler(const AppState& app, std::shared_ptr<const http::Router> oauth_routes) {
  // The handler owns a copy of the state, so it does not depend on the lifetime of the caller's
  // `app`.
  auto shared = std::make_shared<const AppState>(app);
  return
      [shared, oauth_routes](http::Request& request) { return serve_module_endpoint(shared, oauth_routes, request); };
}

}  // namespace kavro::app_api
