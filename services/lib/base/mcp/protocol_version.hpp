#pragma once
// The MCP protocol versions spoken here, version negotiation and the
// request `_meta` rule of the newest version. Pure functions.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/rpc_error.hpp"

namespace kavro::mcp {

inline constexpr std::array<std::string_view, 5> kSupportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25", "2026-07-28"};
// The version whose requests must each carry their `_meta`.
inline constexpr std::string_view kMetaRequiredVersion = "2026-07-28";
// Offered to a client that asks for a version not spoken here: the newest
// one that still works with a handshake-based client.
inline constexpr std::string_view kFallbackVersion = "2025-11-25";
// Assumed for a request that names no version at all.
inline constexpr std::string_view kDefaultVersion = "2025-03-26";

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

[[nodiscard]] bool is_supported_version(std::string_view version);

// The version the server answers to an initialize that asks for `requested`.
[[nodiscard]] std::string negotiate_version(std::string_view requested);

// The version a request's _meta names, if it names one as text.
[[nodiscard]] std::optional<std::string> meta_version(const nlohmann::json& params);

// For "server/discover" and any request under kMetaRequiredVersion: the
// -32602 error naming the missing or malformed members, else nothing.
[[nodiscard]] std::optional<RpcError> check_request_meta(const nlohmann::json& params);

}  // namespace kavro::mcp
