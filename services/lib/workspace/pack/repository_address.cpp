#include "pack/repository_address.hpp"

#include <algorithm>

#include "http/outbound_destination.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::pack {
namespace {

constexpr std::string_view kNotHttps = "a pack repository is an https URL without credentials";
constexpr std::string_view kQueryRefused = "a pack repository URL cannot carry a query or a fragment";
constexpr std::string_view kCredentials =
    "a pack repository URL cannot carry credentials; they would be stored with the install record";
constexpr std::string_view kHostRefused = "a pack repository host cannot be loopback, private, or link-local";

// The instance-metadata name of a public cloud; its address is refused by the
// outbound check, but the name is refused before anything resolves it.
constexpr std::string_view kMetadataName = "metadata.google.internal";
constexpr std::size_t kMaxRepositoryAddressBytes = 2048;

bool is_refused_name(std::string_view name) {
  const auto under = [&](std::string_view parent) {
    return name == parent ||
           (name.size() > parent.size() && name.ends_with(parent) && name[name.size() - parent.size() - 1] == '.');
  };
  return under("localhost") || under(kMetadataName);
}

// The parsed host of the gate's host text, or nothing when it is no host.
std::optional<url::Host> parsed_host(std::string_view host, bool bracketed) {
  if (host.empty()) return std::nullopt;
  if (bracketed) return url::parse_host("[" + std::string(host) + "]");
  return url::parse_host(host);
}

bool ip_refused(std::string_view ip) { return !http::outbound_address_allowed(ip, http::local_server_rule()); }

// An address written into the URL is refused unless public, whatever the
// operator allows for names: no pack source is meant to be typed as a
// loopback or private literal, and refusing the text keeps it from
// reaching git at all.
bool literal_refused(std::string_view ip) { return !http::outbound_address_allowed(ip, http::OutboundRule::kPublic); }

std::string ip_text(const url::Host& host) {
  if (host.kind == url::HostKind::kIpv6 && host.text.size() >= 2) return host.text.substr(1, host.text.size() - 2);
  return host.text;
}

std::string_view without_trailing_dots(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Refused on the text alone; `bracketed` says the host came from "[...]".
bool host_refused(std::string_view host, bool bracketed) {
  const auto parsed = parsed_host(host, bracketed);
  if (!parsed) return true;
  switch (parsed->kind) {
    case url::HostKind::kIpv4:
    case url::HostKind::kIpv6:
      return literal_refused(ip_text(*parsed));
    case url::HostKind::kDomain: {
      const auto name = without_trailing_dots(parsed->text);
      return name.empty() || is_refused_name(name);
    }
    case url::HostKind::kOpaque:
    case url::HostKind::kEmpty:
      return true;
  }
  return true;
}

}  // namespace

std::string_view host_of_authority(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto rest = authority.substr(1);
    return rest.substr(0, rest.find(']'));
  }
  const auto colons = std::count(authority.begin(), authority.end(), ':');
  if (colons == 1) return authority.substr(0, authority.find(':'));
  return authority;
}

bool is_forbidden_repository_host(std::string_view host) {
  return host_refused(host, host.find(':') != std::string_view::npos);
}

std::expected<void, std::string> validate_pack_repository_url(std::string_view address, const HostResolver& resolve) {
  if (address.empty() || address.size() > kMaxRepositoryAddressBytes || address.front() == '-' ||
      text::contains_unicode_whitespace(address) || !address.starts_with("https://")) {
    return std::unexpected(std::string(kNotHttps));
  }
  const auto rest = address.substr(8);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected(std::string(kQueryRefused));
  const auto authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string(kCredentials));
  }
  const auto host = host_of_authority(authority);
  const bool bracketed = authority.starts_with('[');
  if (host.empty() || host_refused(host, bracketed || host.find(':') != std::string_view::npos)) {
    return std::unexpected(std::string(kHostRefused));
  }
  if (resolve) {
    const auto parsed = parsed_host(host, bracketed);
    if (parsed && parsed->kind == url::HostKind::kDomain) {
      const auto addresses = resolve(without_trailing_dots(parsed->text));
      if (addresses &&
          std::any_of(addresses->begin(), addresses->end(), [](const std::string& ip) { return ip_refused(ip); })) {
        return std::unexpected(std::string(kHostRefused));
      }
    }
  }
  return {};
}

}  // namespace kavro::pack
