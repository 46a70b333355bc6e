/*
 * Finds the pack folders on disk, sorts their names and keeps those whose README carries the
 * marker in its front matter. list_pack_cortex_cards reads each README through the bounded repo
 * reader and leaves the judgement to declares_pack_cortex. A README that is absent, unreadable or
 * not UTF-8 drops its pack from the list without an error.
 */
#include "briefing/pack_cortex_cards.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pack/pack_lock_prefixes.hpp"
#include "repo/repo_access.hpp"
#include "text/utf8.hpp"

namespace kavro::briefing {
namespace {

// Only the opening front matter is judged; a card is a short text.
constexpr std::uint64_t kMostCardBytes = 1024 * 1024;

std::optional<std::string> read_text(const repo::RepoTarget& module, const std::string& path) {
  auto read = repo::read_repo_file(module, path, kMostCardBytes);
  if (!read || !*read || !text::is_valid_utf8(**read)) return std::nullopt;
  return std::move(**read);
}

std::string_view trim_leading_unicode(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // `next` runs ahead and `pos` follows only past whitespace, so the first other character stays
    // in the text.
    auto cp = text::next_code_point(text, next);
    if (!cp || !text::is_unicode_whitespace(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace

bool declares_pack_cortex(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  text = trim_leading_unicode(text);
  if (!text.starts_with("---")) return false;
  text.remove_prefix(3);
  // The opening dashes are already removed. "---\ncortex: x\n---\n" has become "\ncortex:
  // x\n---\n", the end is found at 10, and the lines judged are an empty one and "cortex: x".
  const auto end = text.find("\n---");
  if (end == std::string_view::npos) return false;
  auto front = text.substr(0, end);
  while (true) {
    const auto line_end = front.find('\n');
    auto line = front.substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming lets an indented cortex: line count too. The last line is judged before the missing
    // line feed ends the loop.
    if (text::trim_unicode(line).starts_with("cortex:")) return true;
    if (line_end == std::string_view::npos) return false;
    front.remove_prefix(line_end + 1);
  }
}

std::expected<std::vector<PackCortexCard>, std::string> list_pack_cortex_cards(
    const repo::RepoTarget& module) {
  const auto packs = repo::repo_target_disk_path(module) / "system" / "packs";
  std::error_code ec;
  std::vector<std::string> names;
  if (std::filesystem::exists(packs, ec)) {
    for (std::filesystem::directory_iterator it(packs, ec), end; !ec && it != end; it.increment(ec)) {
      // symlink_status looks at the entry itself, so a link to a directory is not taken for a
      // pack.
      if (std::filesystem::is_directory(it->symlink_status(ec))) names.push_back(it->path().filename().string());
    }
  }
  // A missing packs folder leaves `ec` clear and gives an empty list, not an error.
  if (ec) return std::unexpected(fmt::format("could not list the packs: {}", ec.message()));
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  std::vector<PackCortexCard> cards;
  for (auto& name : names) {
    // Checked before the README is read, so one bad folder name fails the whole list even if that
    // pack has no card.
    if (!pack::is_lowercase_word(name)) return std::unexpected(std::string("the pack name is not a lowercase word"));
    auto path = fmt::format("system/packs/{}/cortex/", name);
    auto card = read_text(module, path + "README.md");
    if (!card || !declares_pack_cortex(*card)) continue;
    cards.push_back(PackCortexCard{std::move(name), std::move(path)});
  }
  return cards;
}

}  // namespace kavro::briefing
