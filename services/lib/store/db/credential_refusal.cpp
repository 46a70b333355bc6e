/*
 * Recognises a credential refusal by its opening words, which must end the message or precede ":
 * ".
 */
#include "db/credential_refusal.hpp"

namespace kavro::db {

bool is_credential_refusal(std::string_view message) {
  if (!message.starts_with(kCredentialRefusalHead)) return false;
  const auto rest = message.substr(kCredentialRefusalHead.size());
  return rest.empty() || rest.starts_with(": ");
}

}  // namespace kavro::db
