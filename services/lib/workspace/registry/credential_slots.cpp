/*
 * Builds credential records by value, one slot at a time.
 */
#include "registry/credential_slots.hpp"

#include "text/utf8.hpp"

namespace kavro::registry {

CredentialSlots non_empty_string(const std::optional<std::string>& text) {
  CredentialSlots slots;
  if (!text) return slots;
  const auto trimmed = text::trim_unicode(*text);
  if (!trimmed.empty()) slots.text = std::string(trimmed);
  return slots;
}

// The record arrives as a copy, so the caller's own stays unchanged; a pair already present is
// replaced.
CredentialSlots replace_optional_pair(CredentialSlots record, std::string_view first, std::string_view second) {
  record.pair.emplace(std::string(first), std::string(second));
  return record;
}

}  // namespace kavro::registry
