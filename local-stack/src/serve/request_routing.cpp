#include "serve/request_routing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "config/module_app_origin.hpp"
#include "http/header_map.hpp"
#include "serve/file_responses.hpp"
#include "serve/module_path.hpp"
#include "serve/module_serving.hpp"
#include "serve/oauth_relay.hpp"
#include "serve/page_policy.hpp"
#include "text/trailing_slashes.hpp"

namespace kavro::serve {
namespace {

struct ReceivedTarget {
  std::string_view path;
  std::optional<std::string_view> query;
};

// The path and query exactly as the client sent them, never decoded.
ReceivedTarget split_received_target(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

BuiltResponse redirect_to(std::string location) {
  return BuiltResponse{302, {{"location", std::move(location)}, {"cache-control", "no-store"}}, {}, {}, {}};
}

// Where a module chain without a web app sends its app routes.
std::string root_app_location(const AppServerState& state) {
  return state.export_binding ? fmt::format("/modules/{}/#", state.export_binding->key) : std::string("/#");
}

// Whether a module chain has a web app: its generation directory holds
// dist/index.html, or its stage build answers the empty path. A bare status
// of the stage build is the answer to the request.
std::variant<bool, BuiltResponse> module_web_app_exists(const AppServerState& state,
                                                        const std::optional<ModuleResolution>& resolution) {
  if (resolution) {
    auto dir = generation_directory(state, resolution->ids);
    if (dir && holds_web_app_index(*dir)) return true;
  }
  auto probe = serve_stage_build(state, resolution, "GET", "");
  if (!probe) return false;
  if (probe->status == 200) return true;
  return std::move(*probe);
}

boost::asio::awaitable<BuiltResponse> route_app_request(AppServerState& state, http::Request& request,
                                                        const ReceivedTarget& target, const ModulePath& mp) {
  const auto& method = request.method();
  if (method != "GET" && method != "HEAD") co_return BuiltResponse::bare(405);
  const bool root = mp.chain.empty();
  if (root && state.export_binding) co_return redirect_to(fmt::format("/modules/{}/", state.export_binding->key));
  if (root && mp.rest == "config.js") co_return uncached_response(method, state.config_script, kJavaScriptType);

  auto resolved = co_await resolve_module_path(state, mp);
  if (const int* refusal = std::get_if<int>(&resolved)) co_return BuiltResponse::bare(*refusal);
  std::optional<ModuleResolution> resolution;
  if (auto* r = std::get_if<ModuleResolution>(&resolved)) resolution = std::move(*r);

  if (!root) {
    auto exists = module_web_app_exists(state, resolution);
    if (auto* bare = std::get_if<BuiltResponse>(&exists)) co_return std::move(*bare);
    if (!std::get<bool>(exists)) {
      if (is_app_route(mp.rest) || mp.rest == "auth/callback") co_return redirect_to(root_app_location(state));
      co_return BuiltResponse::bare(404);
    }
    // Built from the parsed mount, never from the received path: a path
    // that begins "//" would otherwise send the browser to another host.
    if (mp.rest.empty() && !target.path.ends_with('/')) {
      co_return redirect_to(target.query && !target.query->empty() ? fmt::format("{}?{}", mp.mount, *target.query)
                                                                   : mp.mount);
    }
  }
  if (mp.rest == "auth/callback") co_return hash_route_redirect(mp.mount, mp.rest, target.query);
  if (state.export_binding && mp.rest == "callback") co_return hash_route_redirect(mp.mount, mp.rest, target.query);
  if (!root && mp.rest == "config.js" && resolution)
    co_return co_await module_config_response(state, *resolution, method);

  const std::string_view served = is_app_route(mp.rest) ? std::string_view() : std::string_view(mp.rest);
  if (auto built = serve_stage_build(state, resolution, method, served)) co_return std::move(*built);
  if (root) co_return serve_generation_file(state.files, state.generation_dir, method, served);
  auto dir = resolution ? generation_directory(state, resolution->ids) : std::nullopt;
  if (!dir) co_return BuiltResponse::bare(404);
  co_return serve_generation_file(state.files, *dir, method, served);
}

// "host[:port]" of an origin.
std::string_view authority_of(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  return scheme_end == std::string_view::npos ? origin : origin.substr(scheme_end + 3);
}

// Whether the Host is one the module app origin pattern makes, whichever
// module it names.
bool fits_module_app_pattern(std::string_view pattern, std::string_view host) {
  if (pattern.empty()) return false;
  const auto pattern_authority = authority_of(pattern);
  const auto mark = pattern_authority.find("{module}");
  if (mark == std::string_view::npos) return false;
  const auto before = pattern_authority.substr(0, mark);
  const auto after = pattern_authority.substr(mark + 8);
  return host.size() > before.size() + after.size() && http::iequals(host.substr(0, before.size()), before) &&
         http::iequals(host.substr(host.size() - after.size()), after);
}

// A module's own host: its app's script reads whatever that origin answers,
// so the authorization server's pages are never answered there. The root's
// app and the authorization server keep theirs, should the pattern make
// their hosts too.
bool is_module_app_host(const ServingConfig& serving, std::string_view host) {
  if (!fits_module_app_pattern(serving.module_app_origin_pattern, host)) return false;
  for (const auto* own : {&serving.root_app_origin, &serving.oauth_issuer}) {
    if (!own->empty() && http::iequals(host, authority_of(text::without_trailing_slashes(*own)))) return false;
  }
  return true;
}

// A sign-in path asked of a module's host: the sign-in page is sent to the
// authorization server's own origin, with the path and query as received,
// and everything else is not found here.
http::Response sign_in_elsewhere(const ServingConfig& serving, std::string_view method, std::string_view rest,
                                 std::string_view target) {
  const bool page = (method == "GET" || method == "HEAD") && rest == "authorize";
  if (!page || serving.oauth_issuer.empty()) return http::Response::empty(404);
  // The target is in normal form (no empty segment), so it cannot name
  // another host after the issuer's.
  return into_server_response(
      redirect_to(fmt::format("{}{}", text::without_trailing_slashes(serving.oauth_issuer), target)));
}

}  // namespace

std::optional<std::string> app_origin_redirect(const ServingConfig& serving, std::string_view host,
                                               const ModulePath& mp, std::string_view target) {
  const auto& pattern = serving.module_app_origin_pattern;
  if (pattern.empty()) return std::nullopt;
  const std::string received = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  if (!mp.chain.empty()) {
    const auto own = config::module_app_origin(pattern, mp.chain);
    // A chain no origin can be made for is served nowhere rather than
    // beside another module's app.
    if (!own) return std::string();
    if (http::iequals(host, authority_of(*own))) return std::nullopt;
    return *own + received;
  }
  // The root's paths on a module's host belong to the root's origin. Any
  // other host keeps the root's app, as one reached by another name does.
  if (!fits_module_app_pattern(pattern, host) || serving.root_app_origin.empty()) return std::nullopt;
  if (http::iequals(host, authority_of(serving.root_app_origin))) return std::nullopt;
  return serving.root_app_origin + received;
}

boost::asio::awaitable<http::Response> serve_app_request(AppServerState& state, http::Request& request) {
  const auto target = split_received_target(request.target());
  const auto mp = parse_module_path(target.path.empty() ? std::string_view("/") : target.path);
  if (is_relay_path(mp.rest)) {
    // The relay passes the received target on as it is, so only a path
    // that means what it says is passed.
    if (!is_normalised_relay_path(target.path)) co_return http::Response::empty(400);
    if (is_sign_in_path(mp.rest) && is_module_app_host(state.serving, request.headers().get("host").value_or(""))) {
      auto away = sign_in_elsewhere(state.serving, request.method(), mp.rest, request.target());
      add_app_security_headers(away.headers, state.serving, {});
      co_return away;
    }
    auto relayed = co_await relay_to_mcp(state, request);
    add_app_security_headers(relayed.headers, state.serving, {});
    co_return relayed;
  }
  if (auto elsewhere =
          app_origin_redirect(state.serving, request.headers().get("host").value_or(""), mp, request.target())) {
    auto away = elsewhere->empty() ? http::Response::empty(404) : into_server_response(redirect_to(*elsewhere));
    add_app_security_headers(away.headers, state.serving, {});
    co_return away;
  }
  auto built = co_await route_app_request(state, request, target, mp);
  auto out = into_server_response(std::move(built));
  // A page's inline loader is allowed by its hash, read from what is sent.
  std::string_view html;
  if (out.headers.get("content-type").value_or("").starts_with("text/html")) {
    html = out.shared_body ? std::string_view(*out.shared_body) : std::string_view(out.body);
  }
  add_app_security_headers(out.headers, state.serving, html);
  co_return out;
}

}  // namespace kavro::serve
