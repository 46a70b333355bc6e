#pragma once
// The installed packs of a module as their readers need them: each pack's id
// (its folder), its installed name (empty for a folder without an install
// record) and its audience overrides, with whether the list could be read.

#include <string>
#include <vector>

#include "pack/pack_audience.hpp"

namespace kavro::pack {

struct InstalledPack {
  std::string id;
  std::string name;
  std::vector<AudienceOverride> audience_override;
};

struct InstalledPacks {
  // False when the list could not be read: readers then see no packs.
  bool available = false;
  std::vector<InstalledPack> packs;
};

// The effective audience of a pack's tool: the first override of kind "tool"
// naming it, else `declared`.
[[nodiscard]] std::string effective_tool_audience(const InstalledPack& pack, const std::string& tool,
                                                  std::string declared);

}  // namespace kavro::pack
