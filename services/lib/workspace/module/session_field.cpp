/*
 * Compares one attested session value with the expected one; an absent value fails even when the
 * expected text is empty.
 */
#include "module/session_field.hpp"

namespace kavro::module {

std::expected<void, ModuleSubstrateError> expect_session_field(std::string_view label,
                                                               const std::optional<std::string>& attested,
                                                               std::string_view expected) {
  if (attested && *attested == expected) return {};
  return std::unexpected(substrate::SessionMismatch{std::string(label), std::string(expected), attested});
}

}  // namespace kavro::module
