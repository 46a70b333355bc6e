/*
 * Judges a connection's URL by its text alone, without resolving names. check_connection_address
 * joins the two checks: check_mcp_destination refuses restricted addresses, and
 * check_connection_transport demands https except for permitted loopback hosts. Across the checks
 * an empty optional means "not refused" and a text is the refusal to show. Both read
 * allow_private, but mcp_outbound_rule also needs the process-wide permission before it widens the
 * address rule.
 */
#include "bot_mcp/destination.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::bot_mcp {
namespace {

// The address a restricted host word stands for, so that one rule judges it.
std::string_view host_word_address(std::string_view host) {
  if (host == "0") return "0.0.0.0";
  if (host.size() == 9 && text::ascii_lower(host) == "localhost") return "127.0.0.1";
  return host;
}

// Takes off any run of brackets at either end, so "[::1]" becomes "::1"; is_standard_ip_literal
// puts its own pair back before parsing.
std::string_view strip_host_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// Only the standard text forms count as literals: four decimal parts
// without leading zeros, or IPv6 without a zone.
bool is_standard_ip_literal(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return false;
  if (text.find(':') != std::string_view::npos) return url::parse_host("[" + std::string(text) + "]").has_value();
  int parts = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('.', at), text.size());
    const auto part = text.substr(at, end - at);
    // At most three characters keep value at 999 or below, so the int cannot overflow before the
    // 255 test; "010" fails for its leading zero.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

}  // namespace

// Uses the public rule whatever the connection allows, so classification does not depend on
// allow_private; check_mcp_destination applies that afterwards.
bool is_restricted_address(std::string_view ip) {
  return !http::outbound_address_allowed(ip, http::OutboundRule::kPublic);
}

http::OutboundRule mcp_outbound_rule(bool allow_private) {
  return allow_private && http::outbound_private_allowed() ? http::OutboundRule::kPublicOrPrivate
                                                           : http::OutboundRule::kPublic;
}

// kName means only "not a literal address": "example.com" lands here, and nothing is said about
// where it resolves.
HostClass classify_host_address(std::string_view host) {
  const auto bare = strip_host_brackets(text::trim_unicode(host));
  if (bare == "0" || (bare.size() == 9 && text::ascii_lower(bare) == "localhost")) return HostClass::kRestricted;
  if (!is_standard_ip_literal(bare)) return HostClass::kName;
  return is_restricted_address(bare) ? HostClass::kRestricted : HostClass::kPublic;
}

std::optional<std::string> check_mcp_destination(std::string_view url, bool allow_private,
                                                 std::optional<std::string_view> connection_name) {
  const auto parsed = url::parse(url);
  // A URL that does not parse or has no host is not refused here; check_connection_transport
  // refuses it, since both of its accepting branches need a host.
  if (!parsed || !parsed->host || parsed->host->text.empty()) return std::nullopt;
  const auto& host = parsed->host->text;
  if (classify_host_address(host) != HostClass::kRestricted) return std::nullopt;
  const auto address = host_word_address(strip_host_brackets(text::trim_unicode(host)));
  // A restricted host gets a second judgement under the connection's own rule, with "localhost"
  // and "0" first turned into addresses the rule can read.
  if (http::outbound_address_allowed(address, mcp_outbound_rule(allow_private))) return std::nullopt;
  if (connection_name) return fmt::format("mcp connection {} destination is not allowed", *connection_name);
  return std::string(kPrivateAddressRefused);
}

std::optional<std::string> check_connection_transport(std::string_view url, bool allow_private) {
  const auto parsed = url::parse(url);
  if (parsed && parsed->scheme == "https" && parsed->host && !parsed->host->text.empty()) return std::nullopt;
  if (parsed && parsed->scheme == "http" && allow_private && parsed->host) {
    const auto& host = *parsed->host;
    const bool loopback = (host.kind == url::HostKind::kDomain && host.text == "localhost") ||
                          (host.kind == url::HostKind::kIpv4 && (host.ipv4 >> 24) == 127) ||
                          (host.kind == url::HostKind::kIpv6 && host.text == "[::1]");
    if (loopback) return std::nullopt;
  }
  return std::string(kHttpsRequired);
}

std::optional<std::string> check_connection_address(std::string_view url, bool allow_private,
                                                    std::optional<std::string_view> connection_name) {
  // The destination goes first, so a restricted address over plain http is reported as a
  // destination refusal and not as missing https.
  if (auto refused = check_mcp_destination(url, allow_private, connection_name)) return refused;
  if (!check_connection_transport(url, allow_private)) return std::nullopt;
  if (connection_name) return fmt::format("mcp connection {} url must use https", *connection_name);
  return std::string(kHttpsRequired);
}

// On a refusal the passed error text is dropped entirely and replaced by one naming the
// connection.
std::string name_destination_refusal(std::string_view connection_name, bool refused, std::string_view error) {
  if (!refused) return std::string(error);
  return fmt::format("mcp connection {} destination is not allowed", connection_name);
}

// Only the boolean true grants it; absent, null, 1 or "true" all count as no.
bool connection_allows_private(const json::Value& connection) {
  const auto* flag = connection.find("allow_private");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

}  // namespace kavro::bot_mcp
