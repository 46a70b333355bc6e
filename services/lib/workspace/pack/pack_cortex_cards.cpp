/*
 * Finds which installed packs carry a Cortex card and writes the starting card files for a new
 * pack. Listing takes the installed packs, reads each one's README.md below its cortex folder and
 * keeps those whose front matter has the wanted line. Writing produces a card with that same line,
 * so a freshly written folder is found by the listing once its pack is installed.
 */
#include "pack/pack_cortex_cards.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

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

// A missing folder, a failed read and text that is not UTF-8 all give nullopt, which the listing
// takes as "no card" and not as a failure.
std::optional<std::string> read_card(const std::filesystem::path& module_root, const std::string& folder) {
  auto dir = fs::open_below_nofollow(module_root, folder);
  if (!dir) return std::nullopt;
  auto read = fs::read_whole_regular_file_at(*dir, "README.md", kMostCardBytes);
  if (!read || !text::is_valid_utf8(*read)) return std::nullopt;
  return std::move(*read);
}

// Whitespace can be several bytes long, so the text is walked by code point; `pos` moves only
// after a whole one proved to be whitespace. Bytes that do not decode end the walk and stay in the
// text.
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
  // The byte order mark in UTF-8. It is taken off before the whitespace, since the fence must then
  // be the first thing left.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  text = trim_leading_unicode(text);
  if (!text.starts_with("---")) return false;
  text.remove_prefix(3);
  // The search starts right after the opening dashes. In "---\ncortex: 1\n---\n" the remaining
  // text begins with a line feed, the closing fence is found at 10, and the lines between are ""
  // and "cortex: 1". Without a closing fence there is no front matter.
  const auto end = text.find("\n---");
  if (end == std::string_view::npos) return false;
  auto front = text.substr(0, end);
  while (true) {
    const auto line_end = front.find('\n');
    auto line = front.substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The line is trimmed first, so an indented `cortex:` counts as well. What follows the colon
    // is not looked at.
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
    // The name becomes a path segment just below, so a bad one ends the listing instead of being
    // skipped.
    if (!is_lowercase_word(record.name)) return std::unexpected(std::string("the pack name is not a lowercase word"));
    auto path = fmt::format("system/packs/{}/cortex/", record.name);
    auto card = read_card(module_root, path);
    if (!card || !declares_pack_cortex(*card)) continue;
    // The name is moved out of the record here, after the path has been built from it.
    cards.push_back(PackCortexCard{std::move(record.name), std::move(path)});
  }
  return cards;
}

namespace {

// The subfolders come first because an ofstream does not create missing directories; making them
// also makes `cortex` itself. A failure leaves whatever was written so far for the caller to
// remove.
std::expected<void, std::string> write_cortex_files(const std::filesystem::path& cortex, std::string_view name) {
  std::error_code ec;
  for (const char* sub : {"models", "knowledge", "objectives"}) {
    std::filesystem::create_directories(cortex / sub, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The `cortex: 1` line between the fences is what declares_pack_cortex looks for; without it the
  // new card would not be listed.
  const std::pair<const char*, std::string> files[] = {
      {"README.md",
       fmt::format("---\ncortex: 1\ntemplate: /system/templates/cortex/\nobjective: \"What the {0} pack is for.\"\n"
                   "next: \"Keep this Cortex true as the pack changes.\"\n---\n# {0} pack Cortex\n\n"
                   "This Cortex belongs to the {0} pack. It stays apart from the module Cortex at system/cortex/.\n\n"
                   "- [[./models/README|Models]]\n- [[./knowledge/README|Knowledge]]\n"
                   "- [[./objectives/README|Objectives]]\n- [[/system/cortex/models/method|The method]]\n\n"
                   "Card text grants nothing.\n",
                   name)},
      {"models/README.md",
       fmt::format("# How the {} pack works\n\n- [[/system/cortex/models/kavro/modules/packs|Pack operations]]\n"
                   "- [[/system/cortex/models/method|The method]]\n",
                   name)},
      {"knowledge/README.md",
       fmt::format("# What was learned building the {} pack\n\n- [[/system/cortex/models/method|The method]]\n\n"
                   "This folder moves with the pack.\n",
                   name)},
      {"objectives/README.md",
       fmt::format("# What the {} pack is for\n\n- [[/system/cortex/models/method|The method]]\n\n"
                   "The card states the purpose in one line.\n",
                   name)},
  };
  for (const auto& [relative, text] : files) {
    std::ofstream out(cortex / relative, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // stream state only after this.
    out.close();
    if (!out) return std::unexpected(std::string(std::strerror(errno != 0 ? errno : EIO)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_pack_cortex_readmes(const std::filesystem::path& pack_folder,
                                                           std::string_view name) {
  if (!is_lowercase_word(name)) {
    return std::unexpected(std::string("a pack name is a lowercase word starting with a letter"));
  }
  const auto cortex = pack_folder / "cortex";
  std::error_code ec;
  // This return comes before anything is written, which is why the removal below can take the
  // whole folder: it did not exist when this call began.
  if (std::filesystem::exists(cortex, ec)) return std::unexpected(std::string("the pack cortex folder already exists"));
  auto written = write_cortex_files(cortex, name);
  if (!written) {
    // A half-made Cortex would be taken for the pack's own next time.
    std::error_code ignored;
    // The removal's own error goes into a separate variable, so the caller still gets the reason
    // the write failed.
    std::filesystem::remove_all(cortex, ignored);
  }
  return written;
}

}  // namespace kavro::pack
