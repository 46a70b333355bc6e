/*
 * Builds the MCP endpoint's address, matches a requested resource against it and writes the
 * metadata that announces it. Matching uses canonical text, but a match returns the address built
 * from the configured origin, so different spellings of a request end in one identical string.
 */
#include "oauth/resource.hpp"

#include "json/writer.hpp"
#include "text/trailing_slashes.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::oauth {
std::string mcp_resource_address(std::string_view public_origin) {
  std::string out(text::without_trailing_slashes(public_origin));
  out += "/mcp";
  return out;
}

std::optional<std::string> canonical_resource(std::string_view text) {
  auto parsed = url::parse(text::trim_unicode(text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  if (parsed->has_credentials() || parsed->query || parsed->fragment) return std::nullopt;
  std::string out = parsed->origin();
  out += text::without_trailing_slashes(parsed->path);
  return out;
}

std::optional<std::string> mcp_resource_url(std::string_view public_origin, std::optional<std::string_view> resource) {
  std::string address = mcp_resource_address(public_origin);
  if (!resource || text::trim_unicode(*resource).empty()) return address;
  auto wanted = canonical_resource(*resource);
  auto origin = canonical_resource(public_origin);
  if (!wanted || !origin) return std::nullopt;
  // The address compared in canonical form too, so an origin configured with
  // a default port or capitals still recognises its own endpoint.
  if (*wanted == *origin || *wanted == address || *wanted == *origin + "/mcp") return address;
  return std::nullopt;
}

std::string protected_resource_metadata(std::string_view issuer, std::string_view public_origin,
                                        std::string_view resource) {
  std::string out;
  json::CompactWriter w(out);
  // Keys are written in byte order by the order of these calls, so a new member belongs at its
  // sorted place.
  w.begin_object();
  w.key("authorization_servers");
  w.begin_array();
  w.string(issuer);
  w.end_array();
  w.key("bearer_methods_supported");
  w.begin_array();
  w.string("header");
  w.end_array();
  w.key("resource");
  w.string(resource);
  w.key("scopes_supported");
  w.begin_array();
  w.string(mcp_resource_address(public_origin));
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace kavro::oauth
