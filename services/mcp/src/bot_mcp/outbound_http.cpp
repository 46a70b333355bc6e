/*
 * Builds the HTTP client for outbound connections and reads the limits that apply to them.
 * Destinations are held to one rule in two places: the client gets the rule itself, and the
 * resolver installed in it filters each looked-up name by the same rule. Lookup and refusal
 * failures are returned as values, not thrown.
 */
#include "bot_mcp/outbound_http.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bot_mcp/destination.hpp"
#include "config/positive_setting.hpp"

namespace kavro::bot_mcp {

std::size_t outbound_answer_limit() {
  return config::positive_setting("KAVRO_MCP_ANSWER_LIMIT_BYTES", kDefaultAnswerLimit);
}

std::size_t outbound_listing_limit() {
  return config::positive_setting("KAVRO_MCP_LISTING_LIMIT_BYTES", kDefaultListingLimit);
}

std::chrono::milliseconds outbound_listing_deadline() {
  const auto ms = config::positive_setting("KAVRO_MCP_LISTING_DEADLINE_MS", kDefaultListingDeadline.count());
  // Beyond a day is no deadline anyone means; it also keeps the count in range.
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 86'400'000));
}

NameLookup system_name_lookup() {
  return [](std::string host) -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    namespace asio = boost::asio;
    // Asio runs getaddrinfo on a resolver thread of its own, never on the
    // I/O threads.
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // The service "0" is there because only addresses are wanted; the port is discarded below.
    // as_tuple delivers a failure as an error code instead of an exception.
    auto [ec, results] = co_await resolver.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(fmt::format("failed to resolve {}: {}", host, ec.message()));
    std::vector<std::string> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
    co_return addresses;
  };
}

ConnectionResolver::ConnectionResolver(bool allow_private, NameLookup lookup)
    : allow_private_(allow_private), lookup_(lookup ? std::move(lookup) : system_name_lookup()) {}

boost::asio::awaitable<std::expected<std::vector<std::string>, http::HttpError>> ConnectionResolver::resolve(
    std::string host) const {
  auto found = co_await lookup_(std::move(host));
  if (!found) co_return std::unexpected(http::HttpError{http::HttpErrc::kConnect, std::move(found.error())});
  const auto rule = mcp_outbound_rule(allow_private_);
  std::vector<std::string> kept;
  // A name with one private and one public address stays usable under the public-only rule: the
  // private one is dropped and the order of the rest is kept.
  for (auto& address : *found) {
    if (http::outbound_address_allowed(address, rule)) kept.push_back(std::move(address));
  }
  // An empty lookup result ends here too, as a refused destination and not as a connect failure.
  if (kept.empty())
    co_return std::unexpected(http::HttpError{http::HttpErrc::kDestinationRefused, std::string(kDestinationDenied)});
  co_return kept;
}

std::expected<std::shared_ptr<http::HttpClient>, std::string> build_outbound_http_client(bool allow_private,
                                                                                         NameLookup lookup) {
  http::HttpClientOptions options;
  // Nothing stays idle: a request that finds no open connection resolves
  // and checks its host again.
  options.max_idle_per_host = 0;
  options.default_timeout = kOutboundRequestTimeout;
  options.connect_timeout = kOutboundRequestTimeout;
  options.destination = mcp_outbound_rule(allow_private);
  options.destination_refusal = std::string(kDestinationDenied);
  auto resolver = std::make_shared<const ConnectionResolver>(allow_private, std::move(lookup));
  // The closure shares ownership of the resolver, because its coroutine reads the members after
  // this function has returned. The port plays no part in the rule.
  options.resolve = [resolver](std::string host, std::uint16_t) { return resolver->resolve(std::move(host)); };
  // Callers expect an error value, so an exception from building the client is turned into its
  // message here.
  try {
    return std::make_shared<http::HttpClient>(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kavro::bot_mcp
