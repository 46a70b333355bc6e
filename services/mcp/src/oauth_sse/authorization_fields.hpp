#pragma once
// The member names the authorization server's request records recognise,
// in each record's order. A name not listed is skipped, neither refused
// nor kept; names compare byte for byte.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kavro::oauth_sse {

inline constexpr std::array<std::string_view, 9> kTokenFormFields = {
    "grant_type", "code", "redirect_uri", "client_id", "client_secret", "code_verifier", "refresh_token", "resource",
    "scope"};
inline constexpr std::array<std::string_view, 5> kRevokeFormFields = {"token", "refresh_token", "client_id",
                                                                      "client_secret", "resource"};
inline constexpr std::array<std::string_view, 11> kAuthorizeQueryFields = {
    "prompt", "bound_app", "module", "response_type", "client_id", "redirect_uri", "state", "code_challenge",
    "code_challenge_method", "resource", "scope"};
inline constexpr std::array<std::string_view, 15> kAuthorizeLoginFormFields = {
    "bound_app",      "module",   "response_type",  "client_id",    "redirect_uri",
    "state",          "code_challenge", "code_challenge_method", "resource", "scope",
    "email",          "password", "reset_password", "new_password", "confirm_password"};

// The member's position in `fields`, or nothing: skip the member.
[[nodiscard]] constexpr std::optional<std::size_t> field_index(std::span<const std::string_view> fields,
                                                               std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace kavro::oauth_sse
