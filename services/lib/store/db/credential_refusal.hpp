#pragma once
// The engine's words for a session whose credential it no longer takes:
// "There was a problem with authentication: <why>". A record session gets
// them for every request once its account is disabled, removed or must
// choose a new password, or once its sign-in ended; the database front
// words its hold of a person the same way (db/account_hold.hpp). They are
// the database's, written for programs: no page shows them as they are.

#include <string_view>

namespace kavro::db {

inline constexpr std::string_view kCredentialRefusalHead = "There was a problem with authentication";

// Whether an error's message is such a refusal: it begins with the head,
// alone or followed by ": " and why.
[[nodiscard]] bool is_credential_refusal(std::string_view message);

}  // namespace kavro::db
