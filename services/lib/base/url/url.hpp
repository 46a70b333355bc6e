#pragma once
// The WHATWG URL subset the system needs: parsing absolute URLs (no base),
// hosts (domains with IDNA to ASCII, IPv4 in every numeric form, IPv6,
// opaque hosts), serialisation and origins. Pure functions; one shared
// parser, so every check of an address agrees with every other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::url {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct Host {
  HostKind kind = HostKind::kEmpty;
  // Serialised form: lower-case ASCII domain, dotted IPv4, "[v6]" with the
  // longest zero run compressed, or the percent-encoded opaque host.
  std::string text;
  std::uint32_t ipv4 = 0;
  std::uint16_t ipv6[8] = {};
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent when default for the scheme
  std::string path;                   // serialised ("/a/b"; opaque paths as written)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  [[nodiscard]] bool special() const;
  [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The port to connect to: the explicit one or the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> effective_port() const;
  // The full serialisation (href).
  [[nodiscard]] std::string href() const;
  // "scheme://host[:port]" for http(s)/ws(s)/ftp; "null" for opaque origins.
  [[nodiscard]] std::string origin() const;
  // Path and query, as sent in an HTTP request line.
  [[nodiscard]] std::string request_target() const;
};

// Parses an absolute URL; nothing on a validation failure.
[[nodiscard]] std::optional<Url> parse(std::string_view input);

// The host parser on its own (special hosts unless `opaque`).
[[nodiscard]] std::optional<Host> parse_host(std::string_view input, bool opaque = false);

// The default port of a special scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kavro::url
