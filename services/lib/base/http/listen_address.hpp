#pragma once
// The socket address a server listens on: an IPv4 address or a bracketed
// IPv6 address, then a port. Host names are refused, so a server never
// binds to whatever a name happens to resolve to.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavro::http {

struct ListenAddress {
  std::string ip;  // "127.0.0.1", "::1" (no brackets)
  std::uint16_t port = 0;
  bool v6 = false;

  // "127.0.0.1:7878", "[::1]:7878".
  [[nodiscard]] std::string text() const;
};

// "invalid socket address syntax" for anything else.
[[nodiscard]] std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

}  // namespace kavro::http
