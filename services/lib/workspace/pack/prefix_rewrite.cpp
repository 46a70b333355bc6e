/*
 * Moves the files of a pack from one prefix to another, in two independent passes: one over the
 * schema files, one over the Markdown files below `tools`. Both check the two prefixes before
 * touching a file, then read, rewrite in memory, compare and write back only what changed. Schema
 * text is rewritten wherever a name or path starts with the old prefix, tool text only on its
 * handler lines. Files are replaced one by one, so a failure leaves the earlier ones with the new
 * prefix and the later ones with the old.
 */
#include "pack/prefix_rewrite.hpp"

#include <sys/stat.h>

#include "fs/atomic_file_write.hpp"
#include "fs/dir_fd.hpp"
#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/schema_checks.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;
namespace {

using Rewrite = std::expected<void, std::string>;

bool is_rewrite_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the character ending just before `pos` is white space (ASCII or
// any other Unicode white space).
bool space_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  // Steps back to the first byte of the character that holds byte pos - 1, as white space can take
  // several bytes. For the no-break space C2 A0 and pos 2, `at` starts at 0 and decoding moves it
  // to 2. The `at == pos` test demands that the character ends exactly there.
  std::size_t at = text::char_start_at_or_before(text, pos - 1);
  const auto cp = text::next_code_point(text, at);
  return cp && at == pos && text::is_unicode_whitespace(*cp);
}

// Replaces each non-overlapping `needle`, left to right, where `at_boundary`
// accepts its position; everything else is copied unchanged.
template <class Boundary>
std::string replace_at_boundaries(std::string_view text, std::string_view needle, std::string_view replacement,
                                  Boundary at_boundary) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    // A refused match is not copied yet: it stays in the stretch from `copied` on, which the next
    // accepted match or the final append brings over. With crm to sales, "crm__a xcrm__b" matches
    // at 0 and 8; the second follows an x, so the result is "sales__a xcrm__b".
    if (at_boundary(pos)) {
      out.append(text.substr(copied, pos - copied));
      out += replacement;
      copied = pos + needle.size();
    }
    pos += needle.size();
  }
  out.append(text.substr(copied));
  return out;
}

// Only a path that begins with the prefix counts: "/crm/leads" in quotes becomes "/sales/leads",
// while /api/crm/leads stays, because an i stands before the match.
std::string rewrite_api_paths(std::string_view text, std::string_view old_prefix, std::string_view new_prefix) {
  return replace_at_boundaries(text, "/" + std::string(old_prefix) + "/", "/" + std::string(new_prefix) + "/",
                               [&](std::size_t pos) {
                                 return pos == 0 || text[pos - 1] == '"' || text[pos - 1] == '\'' ||
                                        text[pos - 1] == '`' || space_before(text, pos);
                               });
}

Rewrite check_prefixes(std::string_view old_prefix, std::string_view new_prefix) {
  if (is_lowercase_word(old_prefix) && is_lowercase_word(new_prefix)) return {};
  return std::unexpected(std::string("a prefix rewrite needs two pack prefixes"));
}

std::expected<std::string, std::string> read_rewrite_text(const stdfs::path& path) {
  auto bytes = detail::read_whole_file(path);
  if (!bytes) return bytes;
  // The boundary tests decode characters, so a file that is not UTF-8 stops the rewrite before it
  // is changed.
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string(detail::kNotUtf8Text));
  return bytes;
}

// Replaces the file's bytes through a synced temporary sibling, keeping its
// permission bits; the folder is opened without following links.
Rewrite write_back(const stdfs::path& path, std::string_view bytes) {
  struct stat st {};
  // The mask keeps the set-id and sticky bits along with the ordinary permissions; 0644 serves
  // when the entry cannot be looked at.
  const mode_t mode = ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  auto dir = fs::open_path_nofollow(path.parent_path());
  if (!dir) return std::unexpected(dir.error().error.text());
  auto written = fs::write_file_atomic(*dir, ".pack-rewrite-", path.filename().string(), bytes, mode);
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

std::string rewrite_tool_text(std::string_view text, std::string_view old_prefix, std::string_view new_prefix) {
  std::string out;
  std::size_t start = 0;
  const bool final_lf = text.ends_with('\n');
  // The last line feed is set aside so that it does not count as starting one more empty line; it
  // is put back at the end.
  const auto body = final_lf ? text.substr(0, text.size() - 1) : text;
  bool first = true;
  while (true) {
    const auto lf = body.find('\n', start);
    auto line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Only a carriage return that stood before a line feed is dropped, so CRLF endings come out as
    // LF; one at the very end of the text stays.
    if (line.ends_with('\r') && (lf != std::string_view::npos || final_lf)) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    std::size_t indent = 0;
    while (indent < line.size()) {
      std::size_t at = indent;
      const auto cp = text::next_code_point(line, at);
      if (!cp || !text::is_unicode_whitespace(*cp)) break;
      indent = at;
    }
    // The value is trimmed and follows one space: "  handler:   crm__list " becomes "  handler:
    // sales__list". Other lines keep their text even where they mention the old prefix.
    if (line.substr(indent).starts_with("handler:")) {
      out.append(line.substr(0, indent));
      out += "handler: ";
      out += rewrite_prefix_in_text(text::trim_unicode(line.substr(indent + 8)), old_prefix, new_prefix);
    } else {
      out.append(line);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (final_lf) out += '\n';
  return out;
}

Rewrite rewrite_tools_folder(const stdfs::path& folder, std::string_view old_prefix, std::string_view new_prefix) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(detail::io_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto status = stdfs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(detail::io_text(ec));
    // Links are neither entered nor rewritten, which keeps the walk inside the folder.
    if (stdfs::is_symlink(status)) continue;
    if (stdfs::is_directory(status)) {
      if (auto done = rewrite_tools_folder(it->path(), old_prefix, new_prefix); !done) return done;
      continue;
    }
    if (detail::file_extension(it->path().filename().string()) != "md") continue;
    auto text = read_rewrite_text(it->path());
    if (!text) return std::unexpected(std::move(text.error()));
    const auto rewritten = rewrite_tool_text(*text, old_prefix, new_prefix);
    if (rewritten == *text) continue;
    if (auto done = write_back(it->path(), rewritten); !done) return done;
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error shows only here.
  if (ec) return std::unexpected(detail::io_text(ec));
  return {};
}

}  // namespace

std::string rewrite_prefix_in_text(std::string_view text, std::string_view old_prefix, std::string_view new_prefix) {
  // The character before must not belong to a name: "crm__lead" and "(crm__lead" change,
  // "my_crm__lead" does not.
  return replace_at_boundaries(
      text, std::string(old_prefix) + "__", std::string(new_prefix) + "__",
      [&](std::size_t pos) { return pos == 0 || !is_rewrite_name_char(static_cast<unsigned char>(text[pos - 1])); });
}

std::expected<void, std::string> rewrite_pack_schema_prefix(const stdfs::path& pack_folder, std::string_view old_prefix,
                                                            std::string_view new_prefix) {
  if (auto ok = check_prefixes(old_prefix, new_prefix); !ok) return ok;
  auto files = list_pack_schema_files(pack_folder);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const auto& relative : *files) {
    const auto path = pack_folder / relative;
    auto text = read_rewrite_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto rewritten =
        rewrite_api_paths(rewrite_prefix_in_text(*text, old_prefix, new_prefix), old_prefix, new_prefix);
    if (rewritten == *text) continue;
    if (auto done = write_back(path, rewritten); !done) return done;
  }
  return {};
}

std::expected<void, std::string> rewrite_pack_tool_prefix(const stdfs::path& pack_folder, std::string_view old_prefix,
                                                          std::string_view new_prefix) {
  if (auto ok = check_prefixes(old_prefix, new_prefix); !ok) return ok;
  std::error_code ec;
  // A pack without tools is a success with nothing to do.
  if (!stdfs::is_directory(pack_folder / "tools", ec)) return {};
  return rewrite_tools_folder(pack_folder / "tools", old_prefix, new_prefix);
}

}  // namespace kavro::pack
