/*
 * Builds the Content-Security-Policy from the configured service addresses and the page's own
 * markup, and keeps no state between calls. add_app_security_headers is the way in: it asks
 * app_content_policy for the text, which collects origins through add_origins and script hashes
 * through inline_script_hashes. The markup passed in must be the exact bytes sent, because the
 * browser hashes what it receives.
 */
#include "serve/page_policy.hpp"

#include <set>

#include "codec/base64.hpp"
#include "crypto/sha256.hpp"
#include "http/security_headers.hpp"
#include "serve/browser_config.hpp"
#include "url/url.hpp"

namespace kavro::serve {
namespace {

// Folds ASCII letters only, independent of the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search for an ASCII needle.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // The bound keeps text[at + i] in range, and a start at or past the end just finds nothing. Only
  // the text is folded, so the needle must be given in lower case.
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < needle.size() && same; ++i) same = lower(text[at + i]) == needle[i];
    if (same) return at;
  }
  return std::string_view::npos;
}

// Whether an opening tag's attributes name `src` (as a whole attribute
// name, not a part of another one such as data-src).
bool names_src(std::string_view attributes) {
  // In data-src="x" the match at 5 follows a '-', so it does not count and the search goes on from
  // 6.
  for (auto at = find_folded(attributes, "src", 0); at != std::string_view::npos;
       at = find_folded(attributes, "src", at + 1)) {
    const bool starts = at == 0 || attributes[at - 1] == ' ' || attributes[at - 1] == '\t' ||
                        attributes[at - 1] == '\n' || attributes[at - 1] == '\r';
    // A bare src that ends the tag has no character after it and is treated as if '=' followed.
    const auto after = at + 3 < attributes.size() ? attributes[at + 3] : '=';
    if (starts && (after == '=' || after == ' ' || after == '\t' || after == '\n' || after == '\r')) return true;
  }
  return false;
}

// The address with a leading ws(s) scheme made http(s).
std::string with_http_schemes(std::string_view text) {
  if (text.starts_with("wss://")) return "https://" + std::string(text.substr(6));
  if (text.starts_with("ws://")) return "http://" + std::string(text.substr(5));
  return std::string(text);
}

// The origin of a configured address, in its http(s) and ws(s) forms: the
// app asks the service over both.
void add_origins(std::set<std::string>& into, std::string_view address) {
  const auto http = with_http_schemes(address);
  // The ws(s) form is made from the http(s) one, so both origins are added whichever form was
  // configured. An address that does not parse adds nothing.
  for (const auto& form : {http, with_websocket_schemes(http)}) {
    const auto parsed = url::parse(form);
    if (!parsed) continue;
    auto origin = parsed->origin();
    // Written into the policy as a source: nothing that could end or split it.
    if (origin != "null" && origin.find_first_of(" ;,'\"") == std::string::npos) into.insert(std::move(origin));
  }
}

}  // namespace

std::string inline_script_hashes(std::string_view html) {
  std::string out;
  std::size_t at = 0;
  while ((at = find_folded(html, "<script", at)) != std::string_view::npos) {
    const auto close = html.find('>', at);
    // An unclosed tag or element ends the scan; hashes found before it are kept.
    if (close == std::string_view::npos) break;
    // 7 is the length of "<script". In "<script>a()</script>" close is 7, the attributes are
    // empty, end is 11, and the three characters "a()" from 8 are hashed.
    const auto attributes = html.substr(at + 7, close - at - 7);
    const auto end = find_folded(html, "</script", close + 1);
    if (end == std::string_view::npos) break;
    if (!names_src(attributes)) {
      // Covers everything between the tags, whitespace included. Trimming it would give a hash the
      // browser does not match, and the script would be blocked.
      const auto digest = crypto::sha256(html.substr(close + 1, end - close - 1));
      if (!out.empty()) out.push_back(' ');
      out.append("'sha256-")
          .append(codec::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())))
          .push_back('\'');
    }
    at = end + 8;
  }
  return out;
}

std::string app_content_policy(const ServingConfig& serving, std::string_view html) {
  // A set, so addresses that share an origin add it once and the order does not depend on which
  // setting it came from.
  std::set<std::string> service;
  for (const auto* address : {&serving.mcp_public_url, &serving.oauth_issuer, &serving.surreal_public_url}) {
    if (!address->empty()) add_origins(service, *address);
  }
  std::string connect = "'self'";
  for (const auto& origin : service) connect.append(" ").append(origin);
  std::string issuer;
  // Without a usable issuer origin, form-action stays at 'self' alone.
  if (const auto parsed = url::parse(serving.oauth_issuer); parsed && parsed->origin() != "null") {
    issuer = " " + parsed->origin();
  }
  const auto hashes = inline_script_hashes(html);
  std::string policy = "default-src 'self'; script-src 'self'";
  if (!hashes.empty()) policy.append(" ").append(hashes);
  policy.append(
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; object-src 'self' "
      "blob:; frame-src 'self' blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src ");
  // Must directly follow the text above, which ends in an open "connect-src "; a directive added
  // between them would take these sources instead.
  policy.append(connect);
  policy.append("; form-action 'self'").append(issuer);
  policy.append("; base-uri 'self'; frame-ancestors 'self'");
  return policy;
}

void add_app_security_headers(http::HeaderMap& headers, const ServingConfig& serving, std::string_view html) {
  // Browsers enforce every policy an answer carries, so adding the app's beside an existing one
  // would restrict that page further.
  if (headers.contains("content-security-policy")) {
    http::add_security_headers(headers, {}, "same-origin");
    return;
  }
  http::add_security_headers(headers, app_content_policy(serving, html), "same-origin");
}

}  // namespace kavro::serve
