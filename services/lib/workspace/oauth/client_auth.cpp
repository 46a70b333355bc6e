/*
 * Decides which client a request comes from. Credentials are first read from either the
 * Authorization header or the form into one shape, then tried against the configured client, and
 * failing that against a registration opened from the client id itself. Each refusal is the same
 * empty result, so the caller can't tell which check failed.
 */
#include "oauth/client_auth.hpp"

#include "codec/base64.hpp"
#include "crypto/constant_time.hpp"
#include "crypto/sha256.hpp"
#include "oauth/header_value.hpp"
#include "sealing/registered_client.hpp"
#include "text/utf8.hpp"

namespace kavro::oauth {
namespace {

struct Presented {
  std::string client_id;
  std::string secret;
  std::string method;  // "client_secret_basic", "client_secret_post" or "none"
  bool used_header = false;
};

// Views the digest's bytes without copying, so the digest must outlive the view.
std::string_view digest_view(const crypto::Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::optional<Presented> presented_credentials(const http::HeaderMap& headers, const ClientCredentials& form) {
  const auto values = headers.get_all("authorization");
  if (values.empty()) {
    Presented p;
    p.client_id = std::string(form.client_id.value_or(""));
    p.secret = std::string(form.client_secret.value_or(""));
    p.method = form.client_secret ? "client_secret_post" : "none";
    return p;
  }
  // Credentials come from one source: a repeated header, or a header next to a form secret, is
  // refused rather than ranked.
  if (values.size() > 1 || form.client_secret) return std::nullopt;
  const auto value = values.front();
  constexpr std::string_view kBasic = "Basic ";
  if (!is_visible_header_value(value) || value.size() < kBasic.size() || !value.starts_with(kBasic))
    return std::nullopt;
  auto decoded = codec::base64_decode(value.substr(kBasic.size()));
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  // The first colon splits, so "app:a:b" is id "app" with secret "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  Presented p;
  p.client_id = decoded->substr(0, colon);
  p.secret = decoded->substr(colon + 1);
  p.method = "client_secret_basic";
  p.used_header = true;
  if (form.client_id && *form.client_id != p.client_id) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::string> authenticate_client(const AuthorizationState& state, const http::HeaderMap& headers,
                                               const ClientCredentials& form) {
  auto p = presented_credentials(headers, form);
  if (!p) return std::nullopt;
  // A match on the id alone is kept for the public case below, reached when the id opens no
  // registration.
  const bool configured_id = crypto::constant_time_equal(p->client_id, state.client_id);
  if (configured_id && crypto::constant_time_equal(p->secret, state.client_secret)) return p->client_id;

  auto registered = sealing::open_registered_client(state.registration_key, state.issuer, p->client_id);
  if (!registered) {
    // The first-party client without its secret: only as a public client.
    if (form.public_grant && p->secret.empty() && configured_id) return p->client_id;
    return std::nullopt;
  }
  if (registered->token_auth) {
    const auto presented_digest = crypto::sha256(p->secret);
    // The method must match too: a client registered for client_secret_post is refused when it
    // sends the right secret in a Basic header.
    if (registered->token_auth->method != p->method ||
        !crypto::constant_time_equal(digest_view(presented_digest), digest_view(registered->token_auth->secret_hash))) {
      return std::nullopt;
    }
    return p->client_id;
  }
  // Registered without a secret: even an empty client_secret field gets it refused.
  if (p->used_header || form.client_secret || !form.public_grant) return std::nullopt;
  return p->client_id;
}

}  // namespace kavro::oauth
