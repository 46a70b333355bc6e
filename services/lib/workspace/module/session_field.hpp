#pragma once
// The comparison every session attestation check is made of: one fact the
// database reported about a freshly signed-in session against the value the
// caller admitted it for.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "module/module_substrate_error.hpp"

namespace kavro::module {

// Succeeds when `attested` is present and byte for byte `expected`; else
// SessionMismatch{label, expected, attested} ("module session {label}
// mismatch: expected `{}`, got `{}`", NONE for an absent value).
[[nodiscard]] std::expected<void, ModuleSubstrateError> expect_session_field(std::string_view label,
                                                                             const std::optional<std::string>& attested,
                                                                             std::string_view expected);

}  // namespace kavro::module
