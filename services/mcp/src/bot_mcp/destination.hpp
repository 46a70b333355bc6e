#pragma once
// Where a bot's outbound MCP connection may go: the text check of a
// connection's URL before any network activity, and the rule that the
// outbound HTTP client applies again to every address it connects to. Both
// use the library's one destination check; a connection's allow_private
// opens loopback and private ranges only when the operator allows it too
// (KAVRO_OUTBOUND_ALLOW_PRIVATE). Pure functions apart from that setting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/outbound_destination.hpp"
#include "json/value.hpp"

namespace kavro::bot_mcp {

// The refusal of the connect layer (of the kind kDestinationRefused).
inline constexpr std::string_view kDestinationDenied = "mcp destination is not allowed";

enum class HostClass : std::uint8_t {
  kPublic = 0,      // a public IP address literal
  kRestricted = 1,  // a literal (or "0", "localhost") that only a local server rule could reach, or never
  kName = 2,        // not an IP address literal: judged at connect time
};

// True when the address is not public (text that is no IP address counts
// as restricted).
[[nodiscard]] bool is_restricted_address(std::string_view ip);

// The rule of a connection: loopback and private ranges only with both the
// connection's allow_private and the operator setting, else public only.
[[nodiscard]] http::OutboundRule mcp_outbound_rule(bool allow_private);

// The host as taken out of a URL (IPv6 in brackets); see HostClass.
[[nodiscard]] HostClass classify_host_address(std::string_view host);

// A connection's address that only a local server rule could reach, or
// none, in the words of the Connections page's fields ("Server address",
// "Allow a private address").
inline constexpr std::string_view kPrivateAddressRefused =
    "The server address is on a private or local network: to connect there, tick Allow a private address (the "
    "operator must allow private addresses too). Link-local, multicast and reserved addresses are never reached.";

// Nothing when the URL's host may be connected to (a text that is no URL,
// a URL without host and a host name pass: names are judged when resolved);
// else "mcp connection {name} destination is not allowed", or without a
// name kPrivateAddressRefused.
[[nodiscard]] std::optional<std::string> check_mcp_destination(std::string_view url, bool allow_private,
                                                               std::optional<std::string_view> connection_name);

// A connection's URL carries its token, so it must be https; plain http
// only to a loopback host (localhost, 127.0.0.0/8, ::1) with allow_private.
// In the words of the Connections page's fields.
inline constexpr std::string_view kHttpsRequired =
    "The server address must start with https://; http:// is taken only for an address on this machine "
    "(localhost, 127.x.x.x or [::1]) with Allow a private address ticked.";

// Nothing when the URL may carry a token, else kHttpsRequired (also for a
// text that is no URL).
[[nodiscard]] std::optional<std::string> check_connection_transport(std::string_view url, bool allow_private);

// The one check of a connection's address, asked by every road that saves,
// signs in to or uses a connection: its destination (check_mcp_destination)
// first, then its transport (check_connection_transport). Without a name in
// the Connections page's words (kPrivateAddressRefused, kHttpsRequired); with
// one "mcp connection {name} destination is not allowed" or "mcp connection
// {name} url must use https".
[[nodiscard]] std::optional<std::string> check_connection_address(std::string_view url, bool allow_private,
                                                                  std::optional<std::string_view> connection_name);

// A connect-time refusal (`refused`) reworded to name the connection; any
// other failure's text unchanged, whatever its words.
[[nodiscard]] std::string name_destination_refusal(std::string_view connection_name, bool refused,
                                                   std::string_view error);

// A loaded connection's flag: on only for the JSON value true.
[[nodiscard]] bool connection_allows_private(const json::Value& connection);

}  // namespace kavro::bot_mcp
