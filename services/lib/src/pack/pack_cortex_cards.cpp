/*
 * Lists the installed packs whose README declares a cortex. For each install record the code
 * builds the folder path, reads README.md there and looks for a cortex: line in its front matter.
 * A pack without a readable card is skipped quietly, but a failed listing or a bad pack name ends
 * the whole call with an error.
 */
#include "pack/pack_cortex_cards.hpp"

#include <fmt/format.h>

#include "fs/regular_file_read.hpp"
#include "fs/relative_open.hpp"
#include "pack/installed_packs.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

// Only the opening front matter is judged; a card is a short text.
constexpr std::uint64_t kMostCardBytes = 1024 * 1024;

std::optional<std::string> read_card(const std::filesystem::path& module_root, const std::string& folder) {
  auto dir = fs::open_below_nofollow(module_root, folder);
  if (!dir) return std::nullopt;
  auto read = fs::read_whole_regular_file_at(*dir, "README.md", kMostCardBytes);
  if (!read || !text::is_valid_utf8(*read)) return std::nullopt;
  return std::move(*read);
}

std::string_view trim_leading_unicode(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = text::next_code_point(text, next);
    if (!cp || !text::is_unicode_whitespace(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace

bool declares_pack_cortex(std::string_view text) {
  // A byte order mark is not Unicode whitespace, so the trim below would stop at it.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  text = trim_leading_unicode(text);
  if (!text.starts_with("---")) return false;
  text.remove_prefix(3);
  // For "---\ncortex: x\n---" the text is now "\ncortex: x\n---", so end is 10 and front holds an
  // empty line, then "cortex: x", which matches. Without a closing marker nothing counts.
  const auto end = text.find("\n---");
  if (end == std::string_view::npos) return false;
  auto front = text.substr(0, end);
  while (true) {
    const auto line_end = front.find('\n');
    auto line = front.substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim_unicode(line).starts_with("cortex:")) return true;
    if (line_end == std::string_view::npos) return false;
    front.remove_prefix(line_end + 1);
  }
}

std::expected<std::vector<PackCortexCard>, std::string> list_pack_cortex_cards(
    const std::filesystem::path& module_root) {
  auto installed = list_installed_packs(module_root, true);
  if (!installed) return std::unexpected(installed.error());
  std::vector<PackCortexCard> cards;
  for (auto& record : *installed) {
    // The name becomes part of a path, so it is checked before the path is built.
    if (!is_lowercase_word(record.name)) return std::unexpected(std::string("the pack name is not a lowercase word"));
    auto path = fmt::format("system/packs/{}/cortex/", record.name);
    auto card = read_card(module_root, path);
    if (!card || !declares_pack_cortex(*card)) continue;
    cards.push_back(PackCortexCard{std::move(record.name), std::move(path)});
  }
  return cards;
}

}  // namespace kavro::pack
