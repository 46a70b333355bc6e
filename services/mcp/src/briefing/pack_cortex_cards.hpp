#pragma once
// The Cortex cards of a module's packs: a pack has one when its
// system/packs/<name>/cortex/README.md opens with front matter that holds a
// cortex: line.

#include <expected>
#include <string>
#include <vector>

#include "repo/repo_target.hpp"

namespace kavro::briefing {

struct PackCortexCard {
  std::string name;
  std::string path;  // "system/packs/<name>/cortex/"
};

// Whether a card's text opens with front matter holding a cortex: line.
[[nodiscard]] bool declares_pack_cortex(std::string_view text);

// The cards of the pack folders under system/packs of the module, by pack
// name; cards are read without following links. Fails when the packs folder
// cannot be listed or a pack's name is not a lowercase word; a module without
// packs has none.
[[nodiscard]] std::expected<std::vector<PackCortexCard>, std::string> list_pack_cortex_cards(
    const repo::RepoTarget& module);

}  // namespace kavro::briefing
