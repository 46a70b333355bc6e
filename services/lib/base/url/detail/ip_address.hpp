#pragma once
// IPv4 (every numeric form: decimal, octal, hex, fewer than four parts) and
// IPv6 parsing and serialisation as the URL host parser does them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::url::detail {

// True when the last label is a number, so the host must parse as IPv4.
[[nodiscard]] bool ends_in_number(std::string_view host);
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4(std::string_view host);
[[nodiscard]] std::string serialize_ipv4(std::uint32_t address);
[[nodiscard]] bool parse_ipv6(std::string_view text, std::uint16_t (&out)[8]);
// Lower-case hex pieces, the first longest run of two or more zeros as "::".
[[nodiscard]] std::string serialize_ipv6(const std::uint16_t (&pieces)[8]);

}  // namespace kavro::url::detail
