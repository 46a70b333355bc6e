/*
 * Parses and prints the numeric address and port of a listening socket. A leading bracket selects
 * the IPv6 path, and everything else must be strict dotted IPv4; both paths share parse_port and
 * answer failures with one fixed text. The result keeps the IPv6 address without brackets, and
 * text() puts them back.
 */
#include "http/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace kavro::http {
namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

// Four decimal parts of 0..255 without leading zeros: the strict dotted
// form, so "010.0.0.1" cannot be read as octal by one tool and decimal by another.
bool strict_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const auto dot = s.find('.', pos);
    const auto part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // An empty part catches "1..2.3" and a trailing dot.
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "1a" reads as 1 but leaves the "a".
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// Writes the port only on success. Port 0 and leading zeros are accepted, so "00080" gives 80.
bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string ListenAddress::text() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  ListenAddress out;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The size test comes before the index, so "[::1]" without a port is refused and not read past
    // its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string(kSyntaxError));
    }
    // inet_pton needs a terminated string, which a view into the text does not give.
    const std::string ip(text.substr(1, close - 1));
    in6_addr addr{};
    if (ip.empty() || ::inet_pton(AF_INET6, ip.c_str(), &addr) != 1) return std::unexpected(std::string(kSyntaxError));
    if (!parse_port(text.substr(close + 2), out.port)) return std::unexpected(std::string(kSyntaxError));
    // Printing the parsed bytes again gives one spelling per address: "[0:0:0:0:0:0:0:1]:80" is
    // stored as "::1".
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    out.ip = buf;
    out.v6 = true;
    return out;
  }
  // An unbracketed "::1:80" splits at its last colon, and strict_ipv4 then refuses "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string(kSyntaxError));
  const auto ip = text.substr(0, colon);
  if (!strict_ipv4(ip) || !parse_port(text.substr(colon + 1), out.port)) {
    return std::unexpected(std::string(kSyntaxError));
  }
  out.ip = std::string(ip);
  return out;
}

}  // namespace kavro::http
