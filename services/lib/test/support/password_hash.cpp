/*
 * Makes argon2id hashes at libsodium's minimum cost, recognises them again and gives them as SQL
 * literals.
 */
#include "password_hash.hpp"

#include <stdexcept>

#include <sodium.h>

#include "db_front.hpp"

namespace kavro::test {

std::string quick_password_hash(std::string_view password) {
  // It returns 1 when already initialised, so only a negative result is a failure and repeated
  // calls do no harm.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                            crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("argon2id hashing failed");
  }
  return out;
}

bool is_quick_password_hash(std::string_view hash) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  const std::string text(hash);
  // The rehash check also reads argon2i hashes, hence the prefix test. It gives 0 for the same
  // cost, 1 for another and -1 for malformed text, so the last two are both refused.
  return text.starts_with("$argon2id$") &&
         crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) == 0;
}

std::string quick_password_hash_sql(std::string_view password) { return sql_text(quick_password_hash(password)); }

}  // namespace kavro::test
