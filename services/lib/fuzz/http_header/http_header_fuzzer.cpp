// Header values as clients and remote servers send them, and the address
// check every outbound connection passes. The input is a header value, a
// line feed and a token (or address). A listed token is found as a plain
// reading of the comma list finds it; names compare without case both ways;
// a multipart boundary is 1 to 70 characters; and an address the public
// rule lets through is an IP address outside loopback, private, link-local,
// shared, multicast and reserved space, whatever IPv6 form carries it.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "http/header_map.hpp"
#include "http/multipart_reader.hpp"
#include "http/outbound_destination.hpp"

namespace {

using kavro::fuzz::require;
namespace http = kavro::http;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool plainly_lists(std::string_view value, std::string_view token) {
  while (true) {
    const auto comma = value.find(',');
    if (http::iequals(trimmed(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The IPv4 address an IPv6 one carries (mapped, compatible, NAT64, 6to4).
std::optional<std::uint32_t> carried_v4(const std::array<std::uint8_t, 16>& a) {
  const auto v4_at = [&](std::size_t i) {
    return (std::uint32_t{a[i]} << 24) | (std::uint32_t{a[i + 1]} << 16) | (std::uint32_t{a[i + 2]} << 8) | a[i + 3];
  };
  const bool zero10 = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (zero10 && a[10] == 0xff && a[11] == 0xff) return v4_at(12);
  if (zero10 && a[10] == 0 && a[11] == 0 && v4_at(12) > 1) return v4_at(12);
  const std::array<std::uint8_t, 12> nat64{0x00, 0x64, 0xff, 0x9b};
  if (std::equal(nat64.begin(), nat64.end(), a.begin())) return v4_at(12);
  if (a[0] == 0x20 && a[1] == 0x02) return v4_at(2);
  return std::nullopt;
}

bool public_v4(std::uint32_t ip) {
  const auto in = [&](std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
           in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xE0000000, 4) || in(0xF0000000, 4));
}

void check_address(std::string_view text) {
  const bool public_ok = http::outbound_address_allowed(text, http::OutboundRule::kPublic);
  const bool private_ok = http::outbound_address_allowed(text, http::OutboundRule::kPublicOrPrivate);
  if (public_ok) require(private_ok, "the private rule allows what the public one does");
  if (!private_ok) return;
  const std::string z(text);
  std::array<std::uint8_t, 16> v6{};
  std::uint32_t v4 = 0;
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    if (public_ok) require(public_v4(ntohl(v4)), "a public IPv4 address is public");
    return;
  }
  // An IPv6 literal may name its zone ("fe80::1%eth0"); the address is the rest.
  const std::string bare = z.substr(0, z.find('%'));
  require(inet_pton(AF_INET6, bare.c_str(), v6.data()) == 1, "only an IP address is allowed");
  if (!public_ok) return;
  if (const auto inner = carried_v4(v6)) require(public_v4(*inner), "IPv4 inside IPv6 is judged as IPv4");
  const bool loopback_or_any =
      std::all_of(v6.begin(), v6.begin() + 15, [](std::uint8_t b) { return b == 0; }) && v6[15] <= 1;
  require(!loopback_or_any, "a public address is not loopback or unspecified");
  require((v6[0] & 0xfe) != 0xfc, "a public address is not unique-local");
  require(!(v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80), "a public address is not link-local");
  require(v6[0] != 0xff, "a public address is not multicast");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const auto value = input.until('\n');
  const auto token = input.rest();
  // Callers ask for a fixed token without blanks or commas.
  if (!token.empty() && trimmed(token) == token && token.find(',') == std::string_view::npos) {
    require(http::lists_token(value, token) == plainly_lists(value, token), "a listed token is found");
  }
  require(http::iequals(value, token) == http::iequals(token, value), "names compare alike both ways");

  http::HeaderMap headers;
  headers.add(value, token);
  headers.add(token, value);
  require(headers.get(value).has_value() && headers.get(token).has_value(), "a field added is found");
  require(headers.get_all(value).size() >= 1, "every field of a name is found");

  if (const auto boundary = http::multipart_boundary(value)) {
    require(!boundary->empty() && boundary->size() <= 70, "a boundary has 1 to 70 characters");
  }
  check_address(token);
  check_address(value);
  return 0;
}
