#pragma once
// Password hashes for the accounts tests create.

#include <string>
#include <string_view>

namespace kavro::test {

// An argon2id hash of `password` at the lowest cost the format allows. The
// database verifies it like any other, in well under a millisecond, where a
// hash at its own default cost takes tens of milliseconds to make and again
// at every sign-in: most tests create and sign in several accounts. Tests
// about hashing itself keep `crypto::argon2::generate`.
std::string quick_password_hash(std::string_view password);

// Whether `hash` is one quick_password_hash() makes: argon2id at that cost.
bool is_quick_password_hash(std::string_view hash);

// The same as a SurrealQL string literal, for the statements tests build.
std::string quick_password_hash_sql(std::string_view password);

}  // namespace kavro::test
