#pragma once
// Readers of the two records nested in a sealed token's claims: the sealed
// credential (`cred`) and the app target (`app_target`). Read from the
// claims tree as the strict reader keeps it (repeated members kept, so a
// repeat can be refused here).

#include <expected>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "sealing/user_session.hpp"

namespace kavro::tool_kit {

// The records are the sealing library's own; only their readers live here.
using sealing::AppTarget;
using sealing::SealedCred;

// Nothing for null; the record from an object (other members skipped, a
// repeated field refused) or from an array of its three strings in order.
// Errors end with " at line L column C".
[[nodiscard]] std::expected<std::optional<SealedCred>, std::string> read_sealed_cred(const json::Value& value);
[[nodiscard]] std::expected<std::optional<AppTarget>, std::string> read_app_target(const json::Value& value);

}  // namespace kavro::tool_kit
