#pragma once
// What the MCP server tells a client at initialization: the instance key
// that tells this connector from others, the instructions text built on it,
// and the initialize answer with only the tools capability.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::tool_kit {

// 1–64 characters of [A-Za-z0-9._-], no "-" at either end; "kavro" when
// nothing is left. Derived from the label alone, so it is the same for the
// same module across connections and restarts.
[[nodiscard]] std::string sanitize_instance_key(std::string_view label);

// The two paragraphs: the instance heading and its explanation, then the
// operating discipline revision to pass back to skip unchanged text.
[[nodiscard]] std::string build_server_instructions(std::string_view label, std::string_view operating_revision);

// The revision of an operating discipline text: the first 8 bytes of its
// SHA-256 digest, as 16 lower-case hexadecimal digits.
[[nodiscard]] std::string operating_discipline_revision(std::string_view discipline_text);

// The initialize answer's members beside the protocol version: the default
// server information, {"tools": {}} as the only capability, instructions.
[[nodiscard]] nlohmann::json server_info(std::string_view label, std::string_view operating_revision);

}  // namespace kavro::tool_kit
