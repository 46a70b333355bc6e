#pragma once
// Bearer tokens and their JWT claims. The claims are read once when a token
// is stored, so the per-request checks (readiness wait, renewal) cost no
// parsing. The client never checks a token's signature.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kavro::db {

// The token's payload (the second dot-separated piece, base64url without
// padding, parsed as JSON); nothing when any of that fails.
[[nodiscard]] std::optional<json::Value> jwt_payload(std::string_view token);

struct TokenClaims {
  bool decoded = false;  // jwt_payload gave a value
  // As the freshness rules count them: integers from 0 to 2^64-1.
  std::optional<std::uint64_t> exp;
  std::optional<std::uint64_t> nbf;
  // As the refusal warning logs them: any integer in the signed range.
  std::optional<std::int64_t> iat_signed;
  std::optional<std::int64_t> nbf_signed;
  std::optional<std::int64_t> exp_signed;
  // Whom it names, as the refusal warning says it: its "ID" and "AC" when
  // they are text, empty otherwise.
  std::string subject;
  std::string access;
};

[[nodiscard]] TokenClaims read_claims(std::string_view token);

// A token with its claims, immutable and shared: copying it is cheap.
struct BearerToken {
  std::string text;
  TokenClaims claims;
};
using TokenPtr = std::shared_ptr<const BearerToken>;

[[nodiscard]] TokenPtr make_token(std::string text);

// Whole seconds since 1970 from the system clock; nothing before 1970.
[[nodiscard]] std::optional<std::uint64_t> unix_now();

// True when the token has exp, the clock is available and now + seconds
// (saturating) >= exp. `now` defaults to the system clock.
[[nodiscard]] bool token_expires_within(const TokenClaims& claims, std::uint64_t seconds,
                                        std::optional<std::uint64_t> now);
[[nodiscard]] bool token_expires_within(const BearerToken& token, std::uint64_t seconds);
// Whole seconds of a clock reading (seconds with fraction).
[[nodiscard]] std::optional<std::uint64_t> whole_seconds(std::optional<double> now);

// True when the token has nbf, the clock is available and now < nbf.
[[nodiscard]] bool token_not_yet_valid(const TokenClaims& claims, std::optional<std::uint64_t> now);
[[nodiscard]] bool token_not_yet_valid(const BearerToken& token);

}  // namespace kavro::db
