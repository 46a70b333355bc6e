#pragma once
// The HTTP client of bots' outbound MCP connections and of their OAuth
// requests: every request is checked against the connection's destination
// rule at connect time (IP literals and every resolved address), no
// connection is kept idle, so each new connection resolves and checks
// again, redirects are never followed, and a request has 30 seconds in all.
// A refused destination fails with kDestinationDenied before a byte is sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"

namespace kavro::bot_mcp {

// Each request's time, from the start of connecting to the end of the body.
inline constexpr std::chrono::seconds kOutboundRequestTimeout{30};

// Bounds on what a remote MCP server may make the service hold, each a
// setting with this default (a positive whole number; anything else keeps
// the default): one answer's body (KAVRO_MCP_ANSWER_LIMIT_BYTES), the tool
// definitions one connection's listing keeps (KAVRO_MCP_LISTING_LIMIT_BYTES)
// and the time one connection's listing may take in all
// (KAVRO_MCP_LISTING_DEADLINE_MS). Tool lists are a few KiB and answers
// rarely more than a page of text: a hostile server is cut off early.
inline constexpr std::size_t kDefaultAnswerLimit = std::size_t{4} << 20;
inline constexpr std::size_t kDefaultListingLimit = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kDefaultListingDeadline{5000};
[[nodiscard]] std::size_t outbound_answer_limit();
[[nodiscard]] std::size_t outbound_listing_limit();
[[nodiscard]] std::chrono::milliseconds outbound_listing_deadline();

// Looks a host name up: its addresses as IP text, in the resolver's order,
// or the lookup's failure text. Tests inject a table; the default asks the
// system resolver off the I/O threads.
using NameLookup =
    std::function<boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>(std::string host)>;

[[nodiscard]] NameLookup system_name_lookup();

// The name resolver installed in the outbound client: keeps the addresses
// the connection's rule allows, in order. A failed lookup is a connect
// failure with its text; none left (also none at all) is kDestinationDenied.
class ConnectionResolver {
 public:
  ConnectionResolver(bool allow_private, NameLookup lookup);

  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, http::HttpError>> resolve(
      std::string host) const;

 private:
  bool allow_private_;
  NameLookup lookup_;
};

// The client for one connection's requests (a session or an OAuth step);
// `lookup` defaults to the system resolver. Fails with the client's message
// when it cannot be built.
[[nodiscard]] std::expected<std::shared_ptr<http::HttpClient>, std::string> build_outbound_http_client(
    bool allow_private, NameLookup lookup = {});

}  // namespace kavro::bot_mcp
