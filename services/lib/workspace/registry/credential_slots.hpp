#pragma once
// The record a module's Git credential is resolved into: a slot for a single
// text and a slot for a pair of texts. A blank text counts as not set.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::registry {

struct CredentialSlots {
  std::optional<std::string> text;
  std::optional<std::pair<std::string, std::string>> pair;
  bool operator==(const CredentialSlots&) const = default;
};

// The text trimmed of white space in the first slot when anything is left,
// else an empty first slot; the pair slot is always empty.
[[nodiscard]] CredentialSlots non_empty_string(const std::optional<std::string>& text);

// The record with its pair slot holding copies of both texts, as given;
// the first slot is kept.
[[nodiscard]] CredentialSlots replace_optional_pair(CredentialSlots record, std::string_view first,
                                                    std::string_view second);

}  // namespace kavro::registry
