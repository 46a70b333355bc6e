#pragma once
// The member names the authorization server's request records recognise,
// in each record's order, with what the endpoints require of each. A name
// not listed is skipped, neither refused nor kept; names compare byte for
// byte. The endpoints read their forms and queries through these tables.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "http/form_fields.hpp"

namespace kavro::auth_server {

// POST /token: grant_type required.
inline constexpr std::array kTokenFormFields{
    http::FormField{"grant_type", true}, http::FormField{"code"},          http::FormField{"redirect_uri"},
    http::FormField{"client_id"},        http::FormField{"client_secret"}, http::FormField{"code_verifier"},
    http::FormField{"refresh_token"},    http::FormField{"resource"},      http::FormField{"scope"},
};

// POST /revoke.
inline constexpr std::array kRevokeFormFields{
    http::FormField{"token"},         http::FormField{"refresh_token"}, http::FormField{"client_id"},
    http::FormField{"client_secret"}, http::FormField{"resource"},
};

// The query of GET /authorize: response_type, client_id and redirect_uri
// required, bound_app "true" or "false".
inline constexpr std::array kAuthorizeQueryFields{
    http::FormField{"prompt"},
    http::FormField{"bound_app", false, true},
    http::FormField{"module"},
    http::FormField{"response_type", true},
    http::FormField{"client_id", true},
    http::FormField{"redirect_uri", true},
    http::FormField{"state"},
    http::FormField{"code_challenge"},
    http::FormField{"code_challenge_method"},
    http::FormField{"resource"},
    http::FormField{"scope"},
};

// The sign-in form POST /authorize posts the authorize request back: the
// query's fields but prompt, with the same requirements, then email and
// password (required) and the password change's three.
inline constexpr auto kAuthorizeLoginFormFields = [] {
  constexpr std::array kSignIn{http::FormField{"email", true}, http::FormField{"password", true},
                               http::FormField{"reset_password"}, http::FormField{"new_password"},
                               http::FormField{"confirm_password"}};
  std::array<http::FormField, kAuthorizeQueryFields.size() - 1 + kSignIn.size()> all{};
  std::size_t at = 0;
  for (const auto& field : kAuthorizeQueryFields) {
    if (field.name != "prompt") all[at++] = field;
  }
  for (const auto& field : kSignIn) all[at++] = field;
  return all;
}();

// The member's position in `fields`, or nothing: skip the member.
[[nodiscard]] constexpr std::optional<std::size_t> field_index(std::span<const http::FormField> fields,
                                                               std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace kavro::auth_server
