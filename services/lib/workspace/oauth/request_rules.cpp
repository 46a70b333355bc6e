/*
 * Plain checks of client input and two builders, of a cookie name and of a 401 answer; nothing
 * here waits or keeps state. A check answers with a bare bool, so a refusal carries no reason. The
 * scope check and the challenge both take the resource address from mcp_resource_address, so the
 * scope a client is told to request is the one accepted here. The redirect check looks at both the
 * raw address and its parsed form, because the parser normalises details that still show in the
 * raw text.
 */
#include "oauth/request_rules.hpp"

#include <algorithm>

#include "codec/base64.hpp"
#include "crypto/constant_time.hpp"
#include "crypto/sha256.hpp"
#include "oauth/resource.hpp"
#include "text/ascii.hpp"
#include "text/trailing_slashes.hpp"
#include "url/url.hpp"

namespace kavro::oauth {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Compared by ranges, so the answer does not depend on the locale as isalnum's does.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool private_or_loopback_ipv4(std::uint32_t a) {
  const auto first = a >> 24;
  return first == 127 || first == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

// The mask keeps the top seven bits of the first group: fd12:: gives 0xFC00 and passes, while
// link-local fe80:: gives 0xFE00 and is refused.
bool loopback_or_unique_local_ipv6(const std::uint16_t (&v6)[8]) {
  bool loopback = v6[7] == 1;
  for (int i = 0; i < 7; ++i) loopback = loopback && v6[i] == 0;
  return loopback || (v6[0] & 0xFE00) == 0xFC00;
}

// A dotted quad as written: four decimal parts of 0..255.
bool dotted_quad(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // The length limit keeps value at 999 or less before the range test. An empty part refuses
    // "1.2.3.4." and "1..2.3", while "127.1" fails at the end with two parts.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The text as the client sent it reaches the location header, while the URL
// parser silently drops tabs and line breaks: a control byte would pass the
// checks below and split that header. A fragment would swallow the code.
bool plain_redirect_text(std::string_view address) {
  return std::ranges::none_of(address, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || c == '#';
  });
}

}  // namespace

bool check_requested_scope(std::string_view public_origin, std::optional<std::string_view> scope) {
  if (!scope) return true;
  const auto address = mcp_resource_address(public_origin);
  bool any = false;
  bool has_address = false;
  std::string_view rest = *scope;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && ascii_space(rest[i])) ++i;
    rest.remove_prefix(i);
    std::size_t j = 0;
    while (j < rest.size() && !ascii_space(rest[j])) ++j;
    const auto item = rest.substr(0, j);
    rest.remove_prefix(j);
    // Trailing white space leaves an empty item; rest is empty by then, so the loop ends.
    if (item.empty()) continue;
    any = true;
    if (item == address) {
      has_address = true;
    } else if (item != "offline_access") {
      return false;
    }
  }
  // A blank scope leaves any false and passes. "offline_access" alone sets any without has_address
  // and is refused.
  return !any || has_address;
}

bool verify_pkce_s256(const std::optional<std::string>& challenge, const std::optional<std::string>& method,
                      std::optional<std::string_view> verifier) {
  if (!challenge) return !verifier.has_value();
  // Bounding the length first limits the character loop and the hash to 128 characters.
  if (!verifier || verifier->size() < 43 || verifier->size() > 128) return false;
  for (char c : *verifier) {
    if (!unreserved(c)) return false;
  }
  if (!method || *method != "S256") return false;
  const auto digest = crypto::sha256(*verifier);
  const auto encoded =
      codec::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return crypto::constant_time_equal(encoded, *challenge);
}

// Strips every bracket at either end, so "[::1]" and "::1" give the same text.
std::string normalize_redirect_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return text::ascii_lower(host);
}

bool redirect_host_allowed(std::string_view address, const std::optional<std::set<std::string>>& allowed_hosts) {
  if (!plain_redirect_text(address)) return false;
  auto parsed = url::parse(address);
  if (!parsed) return false;
  if (parsed->scheme == "https") {
    if (!allowed_hosts) return true;
    if (!parsed->host || parsed->host->text.empty()) return false;
    // The set is searched with the normalised host, so its entries must already be lower-case and
    // without brackets to match.
    return allowed_hosts->contains(normalize_redirect_host(parsed->host->text));
  }
  if (parsed->scheme != "http" || !parsed->host) return false;
  const auto& host = *parsed->host;
  switch (host.kind) {
    // ".localhost" has 10 characters, so the size test refuses it without a label in front;
    // "app.localhost" has 13 and passes.
    case url::HostKind::kDomain:
      // A name under localhost is this machine too (a browser never asks
      // DNS for one): the local stack's module apps live there.
      return host.text == "localhost" || (host.text.ends_with(".localhost") && host.text.size() > 10);
    case url::HostKind::kIpv4: {
      // Only the dotted-quad spelling: the parser also reads other numeric
      // forms, which are refused here as the rule names dotted quads.
      const auto authority_start = address.find("://");
      if (authority_start == std::string_view::npos) return false;
      auto authority = address.substr(authority_start + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      authority = authority.substr(0, authority.find(':'));
      return dotted_quad(authority) && private_or_loopback_ipv4(host.ipv4);
    }
    case url::HostKind::kIpv6:
      return loopback_or_unique_local_ipv6(host.ipv6);
    default:
      return false;
  }
}

// The hash turns an issuer with colons and slashes into characters a cookie name may hold, at a
// fixed length, and separates issuers that share a host.
std::string login_cookie_name(std::string_view issuer) { return "kavro-login-" + crypto::sha256_hex(issuer); }

http::Response bearer_challenge_response(std::string_view public_origin, std::string_view path) {
  const auto origin = text::without_trailing_slashes(public_origin);
  std::string value = "Bearer resource_metadata=\"";
  value.append(origin);
  value += "/.well-known/oauth-protected-resource";
  value.append(path);
  value += "\", scope=\"";
  value += mcp_resource_address(public_origin);
  value += '"';
  // Origin and path are copied in as given, so the finished value is checked as a whole. One line
  // feed anywhere reduces the header to "Bearer", with the status still 401.
  bool valid = true;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    valid = valid && (b == '\t' || (b >= 0x20 && b != 0x7F));
  }
  auto response = http::Response::empty(401);
  response.headers.set("www-authenticate", valid ? value : "Bearer");
  return response;
}

}  // namespace kavro::oauth
