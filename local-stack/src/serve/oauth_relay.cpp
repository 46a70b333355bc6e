#include "serve/oauth_relay.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "http/header_map.hpp"
#include "http/http_client.hpp"
#include "text/trailing_slashes.hpp"

namespace kavro::serve {
namespace {

constexpr std::size_t kRelayBodyLimit = std::size_t{2} << 20;

// Hop-by-hop fields: each side of the relay frames its own message.
constexpr std::array<std::string_view, 3> kHopByHop = {"connection", "transfer-encoding", "content-length"};

bool is_hop_by_hop(std::string_view name) {
  for (auto hop : kHopByHop) {
    if (http::iequals(name, hop)) return true;
  }
  return false;
}

// Follows no redirect (the upstream's 302 of /authorize is the browser's to
// follow) and is given no time limit per request, so an event stream lasts
// as long as both ends keep it.
std::shared_ptr<http::HttpClient> relay_http_client() {
  static const auto client = std::make_shared<http::HttpClient>();
  return client;
}

}  // namespace

bool is_relay_path(std::string_view rest) {
  return rest == "mcp" || rest == "token" || rest == "revoke" || rest == "register" || rest == "authorize" ||
         rest == "authorize/sign-out" || rest.starts_with(".well-known/oauth-");
}

bool is_sign_in_path(std::string_view rest) { return is_relay_path(rest) && rest != "mcp"; }

bool is_normalised_relay_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    const auto segment = path.substr(0, slash);
    // A trailing slash is the one empty segment allowed.
    if (segment.empty()) return slash == std::string_view::npos;
    if (segment.find('\\') != std::string_view::npos) return false;
    // An escaped dot, slash or backslash may be decoded further on.
    for (std::size_t at = segment.find('%'); at != std::string_view::npos; at = segment.find('%', at + 1)) {
      const auto escape = segment.substr(at + 1, 2);
      if (http::iequals(escape, "2e") || http::iequals(escape, "2f") || http::iequals(escape, "5c")) return false;
    }
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

boost::asio::awaitable<http::Response> relay_to_mcp(const AppServerState& state, http::Request& request) {
  if (auto read = co_await request.buffer_body(kRelayBodyLimit); !read) co_return http::Response::empty(413);

  // The base's own path stays in front of the whole received target, which
  // passes unparsed so that nothing in it is normalised.
  auto base = http::parse_http_url(text::without_trailing_slashes(state.serving.mcp_upstream_url));
  if (!base) co_return http::Response::empty(502);
  http::ClientRequest upstream;
  upstream.method = request.method();
  upstream.origin = std::move(base->first);
  const std::string& received = request.target();
  upstream.target = upstream.origin.base_path + (received.empty() ? std::string("/") : received);
  // An `expect: 100-continue` was this server's to answer, and is answered:
  // the body is here whole. Passed on, the upstream's interim answer would
  // be taken for its answer.
  for (const auto& [name, value] : request.headers().fields()) {
    if (!is_hop_by_hop(name) && !http::iequals(name, "expect")) upstream.headers.emplace_back(name, value);
  }
  upstream.body = request.body();
  upstream.timeout = http::kNoTimeLimit;

  auto client = relay_http_client();
  auto opened = co_await client->open(upstream);
  if (!opened) co_return http::Response::empty(502);

  http::Response answer;
  answer.status = static_cast<int>(opened->status());
  for (const auto& [name, value] : opened->headers()) {
    if (!is_hop_by_hop(name)) answer.headers.add(name, value);
  }
  // Statuses that carry no body are answered without a streamed one.
  if (answer.status == 204 || answer.status == 304 || answer.status < 200) co_return answer;
  auto body = std::make_shared<http::StreamedResponse>(std::move(*opened));
  answer.stream = [body, client](http::BodyWriter& writer) -> boost::asio::awaitable<void> {
    while (true) {
      auto piece = co_await body->next_chunk();
      if (!piece) {
        writer.abort();
        co_return;
      }
      if (piece->empty()) co_return;
      if (!co_await writer.write(*piece)) co_return;
    }
  };
  co_return answer;
}

}  // namespace kavro::serve
