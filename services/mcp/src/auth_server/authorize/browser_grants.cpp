/*
 * Stores a browser's sign-in grants in one sealed cookie: the list is written as JSON, sealed with
 * the state's key and set on the /authorize path, and reading takes the same steps backwards. A
 * failure at any step of reading gives an empty list, so callers cannot tell a damaged cookie from
 * a missing one. Entries stand oldest first, and the trimming relies on that order.
 */
#include "auth_server/authorize/browser_grants.hpp"

#include "auth_server/authorize/authorize_request.hpp"
#include "crypto/sha256.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sealing/envelope.hpp"

namespace kavro::auth_server::authorize {

namespace {

// The prefix is the cipher's associated data too: no other sealed value
// opens as this list, nor this list as another.
constexpr std::string_view kPrefix = "kavro-browser-grants.";

// The digest is 64 hex digits whatever characters the issuer contains, so the name is valid for a
// cookie, and issuers sharing a host keep separate lists.
std::string cookie_name(const oauth::AuthorizationState& state) {
  return "kavro-grants-" + crypto::sha256_hex(state.issuer);
}

std::string write_grants(const std::vector<BrowserGrant>& grants) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_array();
  for (const auto& g : grants) {
    w.begin_object();
    w.key("app");
    w.string(g.app);
    w.key("module");
    // A missing module is written as null and not left out, because parse_grants rejects an entry
    // without the key.
    if (g.module) {
      w.string(*g.module);
    } else {
      w.null();
    }
    w.key("grant");
    w.string(g.grant);
    w.end_object();
  }
  w.end_array();
  return out;
}

// All or nothing: one malformed entry discards the whole list, including the entries already read.
std::vector<BrowserGrant> parse_grants(std::string_view text) {
  auto value = json::read(text);
  if (!value || !value->is_array()) return {};
  std::vector<BrowserGrant> grants;
  for (const auto& item : value->items()) {
    // An item that is no object leaves all three pointers null and fails the check below.
    const auto* app = item.is_object() ? item.find("app") : nullptr;
    const auto* module = item.is_object() ? item.find("module") : nullptr;
    const auto* grant = item.is_object() ? item.find("grant") : nullptr;
    if (app == nullptr || !app->is_string() || grant == nullptr || !grant->is_string() || module == nullptr ||
        !(module->is_null() || module->is_string())) {
      return {};
    }
    grants.push_back(BrowserGrant{app->as_string(),
                                  module->is_string() ? std::optional<std::string>(module->as_string()) : std::nullopt,
                                  grant->as_string()});
  }
  return grants;
}

}  // namespace

// Half of the digest, 128 bits, keeps an entry's app at 32 characters however long the callback
// is.
std::string browser_grant_app(std::string_view binding) { return crypto::sha256_hex(binding).substr(0, 32); }

std::vector<BrowserGrant> read_browser_grants(const oauth::AuthorizationState& state, const http::HeaderMap& headers) {
  const auto cookie = read_authorize_path_cookie(headers, cookie_name(state));
  if (!cookie) return {};
  const auto plain = sealing::open_envelope(state.sealing_key, kPrefix, *cookie);
  if (!plain) return {};
  return parse_grants(*plain);
}

bool browser_grants_response(http::HeaderMap& headers, const oauth::AuthorizationState& state,
                             std::vector<BrowserGrant> grants) {
  // With 18 grants the first 2, the oldest, are erased. The size test is needed, since with fewer
  // than 16 the end of the range would lie before its beginning.
  if (grants.size() > kMostBrowserGrants) {
    grants.erase(grants.begin(), grants.end() - static_cast<std::ptrdiff_t>(kMostBrowserGrants));
  }
  if (grants.empty()) return authorize_path_cookie_response(headers, state, cookie_name(state), std::nullopt);
  const auto sealed = sealing::seal_envelope(state.sealing_key, kPrefix, write_grants(grants));
  return authorize_path_cookie_response(headers, state, cookie_name(state), sealed);
}

}  // namespace kavro::auth_server::authorize
