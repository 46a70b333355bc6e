#pragma once
// SealedClaims, the payload of every token the authorization server issues,
// its JSON form (sixteen keys in a fixed order, absent values as null), and
// sealing and opening it as a token of its kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sealing/sealed_kind.hpp"
#include "sealing/sealing_key.hpp"
#include "sealing/user_session.hpp"

namespace kavro::sealing {

struct SealedClaims {
  SealedKind kind = SealedKind::kAccess;
  std::optional<std::string> audience;
  std::optional<std::string> scope;
  std::optional<std::string> client_id;
  std::string subject;
  std::string email;
  bool is_admin = false;
  std::uint64_t key_epoch = 0;
  std::optional<std::uint64_t> home_key_epoch;
  std::string surreal_token;
  std::optional<SealedCred> cred;
  std::optional<std::string> audit_origin;
  std::optional<std::string> caller_module;
  std::optional<std::string> module;
  std::optional<AppTarget> app_target;
  std::uint64_t expires_at_unix = 0;
  std::optional<std::string> grant;
  bool operator==(const SealedClaims&) const = default;
};

// Compact JSON, keys in declaration order, absent values written as null;
// `grant` (the last key) is left out when absent, so a token without one
// reads the same as one sealed before grants were recorded.
[[nodiscard]] std::string write_claims(const SealedClaims& claims);

// Nothing for anything but one object (white space around it allowed) with
// the required keys (kind, subject, email, is_admin, expires_at_unix) of the
// right types, no key twice; keys it does not know are skipped.
[[nodiscard]] std::optional<SealedClaims> read_claims(std::string_view json);

// Seconds since 1970 by the wall clock; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t unix_now();

// The token text under the prefix of the claims' kind.
[[nodiscard]] std::string seal_claims(const SealingKey& key, const SealedClaims& claims);

// The claims of an authentic token of `expected` kind whose expiry lies
// after `now_unix`; nothing otherwise, never a reason.
[[nodiscard]] std::optional<SealedClaims> parse_sealed_claims(const SealingKey& key, std::string_view token,
                                                              SealedKind expected, std::uint64_t now_unix);
[[nodiscard]] std::optional<SealedClaims> parse_sealed_claims(const SealingKey& key, std::string_view token,
                                                              SealedKind expected);

}  // namespace kavro::sealing
