/*
 * Decodes the claims inside a bearer token and answers time questions about them. make_token reads
 * the claims once and stores them beside the text, so later expiry checks need no decoding. The
 * checks take the time as an argument or, for a whole token, from the system clock; a missing
 * claim or clock value makes them answer false.
 */
#include "db/token.hpp"

#include <chrono>
#include <limits>

#include "codec/base64.hpp"
#include "json/reader.hpp"

namespace kavro::db {

std::optional<json::Value> jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  // "a.b.c" gives "b"; with no second dot, find returns npos and the whole rest is kept.
  rest = rest.substr(0, rest.find('.'));
  auto bytes = codec::base64url_decode(rest);
  if (!bytes) return std::nullopt;
  auto value = json::read(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

TokenClaims read_claims(std::string_view token) {
  TokenClaims c;
  auto payload = jwt_payload(token);
  if (!payload) return c;
  // Set before the object test, so a payload such as [1] counts as decoded yet carries no claims.
  c.decoded = true;
  if (!payload->is_object()) return c;
  auto read = [&](std::string_view name, std::optional<std::uint64_t>& u, std::optional<std::int64_t>& s) {
    const auto* v = payload->find(name);
    if (v == nullptr) return;
    u = v->as_u64();
    s = v->as_i64();
  };
  std::optional<std::uint64_t> iat_unsigned;
  read("exp", c.exp, c.exp_signed);
  read("nbf", c.nbf, c.nbf_signed);
  read("iat", iat_unsigned, c.iat_signed);
  auto text = [&](std::string_view name, std::string& out) {
    const auto* v = payload->find(name);
    if (v != nullptr && v->is_string()) out = v->as_string();
  };
  text("ID", c.subject);
  text("AC", c.access);
  return c;
}

TokenPtr make_token(std::string text) {
  // Must run before the text is moved into the token.
  auto claims = read_claims(text);
  return std::make_shared<const BearerToken>(BearerToken{std::move(text), claims});
}

std::optional<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::uint64_t> whole_seconds(std::optional<double> now) {
  if (!now || *now < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*now);
}

bool token_expires_within(const TokenClaims& claims, std::uint64_t seconds, std::optional<std::uint64_t> now) {
  if (!claims.exp || !now) return false;
  // The sum saturates instead of wrapping, since a wrapped horizon would be small and hide an
  // expiry. With now 1000 and seconds 60, an exp of 1060 counts as expiring and 1061 does not.
  const std::uint64_t horizon = *now > std::numeric_limits<std::uint64_t>::max() - seconds
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : *now + seconds;
  return horizon >= *claims.exp;
}

bool token_expires_within(const BearerToken& token, std::uint64_t seconds) {
  return token_expires_within(token.claims, seconds, unix_now());
}

bool token_not_yet_valid(const TokenClaims& claims, std::optional<std::uint64_t> now) {
  return claims.nbf && now && *now < *claims.nbf;
}

bool token_not_yet_valid(const BearerToken& token) { return token_not_yet_valid(token.claims, unix_now()); }

}  // namespace kavro::db
