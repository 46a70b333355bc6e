/*
 * Accepts an origin only when its normalized text equals the text the URL parser builds from it,
 * so that one origin has one spelling. check_issuer_origin does this work; check_app_origin runs
 * it first, replaces its error text, and then demands HTTPS unless the host is loopback.
 */
#include "auth_server/origin_checks.hpp"

#include "config/public_origin.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::auth_server {
namespace {

// The URL layer reports only that parsing failed, so its text is fixed here.
constexpr std::string_view kUrlParseFailure = "invalid URL syntax";

bool is_loopback(const url::Host& host) {
  switch (host.kind) {
    case url::HostKind::kDomain:
      // Only this exact name counts; app.localhost, for one, does not.
      return host.text == "localhost";
    case url::HostKind::kIpv4:
      return (host.ipv4 >> 24) == 127;
    case url::HostKind::kIpv6:
      return host.text == "[::1]";
    default:
      return false;
  }
}

}  // namespace

std::expected<std::string, std::string> check_issuer_origin(std::string_view text) {
  const auto accepted = config::normalize_origin(text::trim_unicode(text));
  if (!accepted) {
    return std::unexpected(
        std::string("MCP_OAUTH_ISSUER must be an http(s) origin without a path, query, or fragment"));
  }
  const auto parsed = url::parse(*accepted);
  if (!parsed) return std::unexpected("invalid MCP_OAUTH_ISSUER: " + std::string(kUrlParseFailure));
  // The parser gives an http(s) URL without a path the path "/", so that is the one path an origin
  // may have.
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->kind == url::HostKind::kEmpty || parsed->has_credentials() || parsed->path != "/" ||
      parsed->query || parsed->fragment) {
    return std::unexpected(
        std::string("MCP_OAUTH_ISSUER must be an http(s) origin without credentials, path, query, or fragment"));
  }
  // origin() writes the port only when it is not the scheme's default.
  if (parsed->origin() != *accepted) {
    return std::unexpected(
        std::string("MCP_OAUTH_ISSUER must use its canonical origin form (lowercase scheme/host, no default port or "
                    "trailing path)"));
  }
  return *accepted;
}

std::expected<std::string, std::string> check_app_origin(std::string_view text) {
  auto origin = check_issuer_origin(text);
  // The issuer check's texts name MCP_OAUTH_ISSUER, which would point the operator to the wrong
  // setting.
  if (!origin) return std::unexpected(std::string("MCP_APP_ORIGIN must be an exact HTTP(S) origin"));
  const auto parsed = url::parse(*origin);
  if (!parsed) return std::unexpected(std::string(kUrlParseFailure));
  if (parsed->scheme != "https" && !(parsed->host && is_loopback(*parsed->host))) {
    return std::unexpected(std::string("MCP_APP_ORIGIN requires HTTPS except for loopback development"));
  }
  return std::move(*origin);
}

}  // namespace kavro::auth_server
