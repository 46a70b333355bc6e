#pragma once
// The one check of where outbound connections may go. Addresses the operator
// configured are trusted as set; addresses that a caller, a module setting
// or a remote document supplies reach public unicast addresses only, plus
// loopback and private ranges (RFC 1918, unique-local) where the use allows
// it and the operator turned KAVRO_OUTBOUND_ALLOW_PRIVATE on. IPv4 carried
// inside IPv6 (mapped, compatible, NAT64, 6to4) is judged as that IPv4. Link-local (cloud metadata
// included), multicast and reserved ranges are never reached that way.
// The HTTP client applies the rule at connect time to every resolved
// address and to IP literals, so a name cannot be re-pointed between check
// and connect.

#include <cstdint>
#include <string_view>

namespace kavro::http {

enum class OutboundRule : std::uint8_t {
  kTrusted,          // an operator-set address: not checked
  kPublic,           // public unicast only
  kPublicOrPrivate,  // public, loopback and private ranges
};

// True when the address (IPv4 or IPv6 text) may be connected to under the
// rule. Text that is no IP address is refused (kTrusted aside).
[[nodiscard]] bool outbound_address_allowed(std::string_view ip, OutboundRule rule);

// Whether the operator lets local servers on loopback and private ranges be
// reached (KAVRO_OUTBOUND_ALLOW_PRIVATE: "1", "true", "yes" or "on").
[[nodiscard]] bool outbound_private_allowed();

// The rule for a caller-supplied address of a use that may name a local
// server: kPublicOrPrivate when the operator allows it, else kPublic.
[[nodiscard]] OutboundRule local_server_rule();

// The stricter of two rules: kPublic over kPublicOrPrivate over kTrusted.
[[nodiscard]] OutboundRule stricter_rule(OutboundRule a, OutboundRule b);

// The text of a refused destination; carries no address, since the address
// may come from a caller probing the network.
inline constexpr std::string_view kDestinationRefused = "the destination address is not allowed";

}  // namespace kavro::http
