/*
 * Decides whether an address text may be connected to under a given rule. The text is parsed,
 * sorted into one of three ranges by the IPv4 table or the IPv6 tests, and the range is then
 * weighed against the rule. IPv6 forms that carry an IPv4 address are sent back to the IPv4 table,
 * so both spellings get one verdict. The remaining functions pick the rule, from an environment
 * variable or as the stricter of two.
 */
#include "http/outbound_destination.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "text/ascii.hpp"

namespace kavro::http {

namespace {

namespace ip = boost::asio::ip;

// kLocal depends on the rule; kNever is refused under every rule that checks the address at all.
enum class Range : std::uint8_t { kPublic, kLocal, kNever };

struct V4Block {
  // Highest octet first, with the bits below the prefix zero; a base with other bits set would
  // never match.
  std::uint32_t base;
  unsigned prefix;
  Range range;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The IANA special-purpose ranges. Only loopback and the RFC 1918 ranges
// count as local servers; the shared carrier space holds cloud metadata
// services (100.100.100.200) and is never reached.
constexpr std::array kV4Blocks{
    V4Block{v4(0, 0, 0, 0), 8, Range::kNever},  // "this network"
    V4Block{v4(10, 0, 0, 0), 8, Range::kLocal},
    V4Block{v4(100, 64, 0, 0), 10, Range::kNever},  // carrier-grade shared space, metadata
    V4Block{v4(127, 0, 0, 0), 8, Range::kLocal},
    V4Block{v4(169, 254, 0, 0), 16, Range::kNever},  // link-local, metadata
    V4Block{v4(172, 16, 0, 0), 12, Range::kLocal},
    V4Block{v4(192, 0, 0, 0), 24, Range::kNever},
    V4Block{v4(192, 0, 2, 0), 24, Range::kNever},
    V4Block{v4(192, 31, 196, 0), 24, Range::kNever},  // AS112
    V4Block{v4(192, 52, 193, 0), 24, Range::kNever},  // AMT
    V4Block{v4(192, 88, 99, 0), 24, Range::kNever},
    V4Block{v4(192, 168, 0, 0), 16, Range::kLocal},
    V4Block{v4(192, 175, 48, 0), 24, Range::kNever},  // AS112 direct delegation
    V4Block{v4(198, 18, 0, 0), 15, Range::kNever},
    V4Block{v4(198, 51, 100, 0), 24, Range::kNever},
    V4Block{v4(203, 0, 113, 0), 24, Range::kNever},
    V4Block{v4(224, 0, 0, 0), 4, Range::kNever},  // multicast
    V4Block{v4(240, 0, 0, 0), 4, Range::kNever},  // reserved, broadcast
};

// The blocks do not overlap, so their order does not matter; an address in none of them is public.
Range classify_v4(std::uint32_t a) {
  for (const auto& block : kV4Blocks) {
    const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
    if ((a & mask) == block.base) return block.range;
  }
  return Range::kPublic;
}

// Reads four bytes in network order, so `at` may be 12 at most.
std::uint32_t embedded_v4(const ip::address_v6::bytes_type& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool zero_run(const ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

Range classify_v6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_v4_mapped()) return classify_v4(embedded_v4(b, 12));
  if (a.is_unspecified()) return Range::kNever;
  if (a.is_loopback()) return Range::kLocal;
  // v4-compatible (deprecated), NAT64 and 6to4 forms carry an IPv4 address
  // that the packet may end up at: the IPv4 table judges them.
  if (zero_run(b, 0, 12)) return classify_v4(embedded_v4(b, 12));
  // The prefix 64:ff9b::/96, with the IPv4 address in the last four bytes.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero_run(b, 4, 12)) {
    return classify_v4(embedded_v4(b, 12));
  }
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) {
    return Range::kNever;  // local-use NAT64: where it leads is the network's choice
  }
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(embedded_v4(b, 2));  // 6to4
  if (b[0] == 0xff) return Range::kNever;                                   // multicast
  // The mask keeps the top two bits of the second byte, which covers fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Range::kNever;          // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return Range::kNever;          // site-local (deprecated)
  // Dropping the lowest bit matches both fc and fd, the whole unique-local range.
  if ((b[0] & 0xfe) == 0xfc) {
    // fd00:ec2::254, a metadata service inside the unique-local range.
    static const auto metadata = ip::make_address_v6("fd00:ec2::254");
    return a == metadata ? Range::kNever : Range::kLocal;
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return Range::kNever;  // documentation
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return Range::kNever;            // documentation 3fff::/20
  if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xfe) == 0) return Range::kNever;  // protocol assignments 2001::/23
  if (b[0] == 0x01 && b[1] == 0x00 && zero_run(b, 2, 8)) return Range::kNever;   // discard
  // Only global unicast (2000::/3) is public.
  if ((b[0] & 0xe0) != 0x20) return Range::kNever;
  return Range::kPublic;
}

}  // namespace

bool outbound_address_allowed(std::string_view text, OutboundRule rule) {
  // Returns before parsing, so under this rule even text that is no address passes.
  if (rule == OutboundRule::kTrusted) return true;
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(text), ec);
  if (ec) return false;
  const Range range = a.is_v4() ? classify_v4(a.to_v4().to_uint()) : classify_v6(a.to_v6());
  switch (range) {
    case Range::kPublic:
      return true;
    case Range::kLocal:
      return rule == OutboundRule::kPublicOrPrivate;
    case Range::kNever:
      return false;
  }
  // Reached only by a value outside the enum, and refuses.
  return false;
}

// Unset, empty or any other text counts as off; case is ignored, so "TRUE" works. The variable is
// read anew on each call.
bool outbound_private_allowed() {
  const char* v = std::getenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
  if (v == nullptr) return false;
  const std::string value = text::ascii_lower(v);
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

OutboundRule stricter_rule(OutboundRule a, OutboundRule b) {
  const auto strictness = [](OutboundRule r) {
    switch (r) {
      case OutboundRule::kTrusted:
        return 0;
      case OutboundRule::kPublicOrPrivate:
        return 1;
      case OutboundRule::kPublic:
        return 2;
    }
    // A value outside the enum ranks as the strictest.
    return 2;
  };
  return strictness(a) >= strictness(b) ? a : b;
}

// Reads the switch through outbound_private_allowed on every call, so the rule is not cached here.
OutboundRule local_server_rule() {
  return outbound_private_allowed() ? OutboundRule::kPublicOrPrivate : OutboundRule::kPublic;
}

}  // namespace kavro::http
