#pragma once
// RegisteredClient, the registration of a dynamically registered OAuth
// client, sealed into the client id itself ("kavro-dcr." prefix) under the
// registration key: the server keeps no table of clients.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.hpp"
#include "sealing/sealing_key.hpp"

namespace kavro::sealing {

inline constexpr std::string_view kRegisteredClientPrefix = "kavro-dcr.";

struct RegisteredTokenAuth {
  std::string method;  // "client_secret_post" or "client_secret_basic"
  crypto::Sha256Digest secret_hash{};
  bool operator==(const RegisteredTokenAuth&) const = default;
};

struct RegisteredClient {
  std::string issuer;
  std::vector<std::string> redirect_uris;
  std::optional<std::string> client_name;
  std::optional<RegisteredTokenAuth> token_auth;  // absent for public clients
  bool operator==(const RegisteredClient&) const = default;
};

// Compact JSON in member order; `token_auth` left out when absent.
[[nodiscard]] std::string write_registered_client(const RegisteredClient& client);

// The client id for a registration.
[[nodiscard]] std::string seal_registered_client(const SealingKey& registration_key, const RegisteredClient& client);

// The registration sealed in `client_id` when it opens under the key, parses
// (redirect_uris required, unknown members skipped, no member twice) and
// names `issuer`; nothing otherwise.
[[nodiscard]] std::optional<RegisteredClient> open_registered_client(const SealingKey& registration_key,
                                                                     std::string_view issuer,
                                                                     std::string_view client_id);

}  // namespace kavro::sealing
