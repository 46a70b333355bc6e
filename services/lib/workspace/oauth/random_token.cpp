/*
 * Joins the prefix, a hyphen and the encoded random bytes; an empty prefix still leaves the
 * hyphen.
 */
#include "oauth/random_token.hpp"

#include "codec/base64.hpp"
#include "crypto/random_bytes.hpp"

namespace kavro::oauth {

std::string random_prefixed_token(std::string_view prefix) {
  std::string out(prefix);
  out += '-';
  out += codec::base64url_encode(crypto::random_bytes(32));
  return out;
}

}  // namespace kavro::oauth
