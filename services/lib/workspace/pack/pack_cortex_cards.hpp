#pragma once
// The Cortex cards of a module's installed packs: a pack has one when its
// system/packs/<name>/cortex/README.md opens with front matter that holds a
// cortex: line.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::pack {

struct PackCortexCard {
  std::string name;
  std::string path;  // "system/packs/<name>/cortex/"
};

// Whether a card's text opens with front matter holding a cortex: line.
[[nodiscard]] bool declares_pack_cortex(std::string_view text);

// The cards of the installed packs (list_installed_packs, legacy books
// rewritten), in the listing's order. Cards are read without following a
// link. Fails with the listing's text, or "the pack name is not a lowercase
// word" for a listed pack whose name is not one; a folder that is no
// installed pack has no card.
[[nodiscard]] std::expected<std::vector<PackCortexCard>, std::string> list_pack_cortex_cards(
    const std::filesystem::path& module_root);

// Creates `cortex` in a new pack's folder with its card and the README of
// models, knowledge and objectives. Errors: "a pack name is a lowercase word
// starting with a letter"; "the pack cortex folder already exists" (nothing
// touched); the system's text of a failed step, after which no `cortex`
// folder is left.
[[nodiscard]] std::expected<void, std::string> write_pack_cortex_readmes(const std::filesystem::path& pack_folder,
                                                                         std::string_view name);

}  // namespace kavro::pack
