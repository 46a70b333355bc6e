/*
 * Walks a folder tree depth first and hands its files to a visitor, ending at the first text that
 * a refused entry, the file system or the visitor returns. walk_tree settles where the folder lies
 * under the root, and walk_level carries that relative text down, adding one name a level. The
 * other functions work on names and text alone.
 */
#include "pack/detail/tree_walk.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::pack::detail {
namespace stdfs = std::filesystem;
namespace {

std::optional<std::string> walk_level(const stdfs::path& root, const stdfs::path& folder,
                                      const std::string& relative_folder, const TreeFileVisitor& visit) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return io_text(ec);
  // A failed increment turns the iterator into the end one, so the loop just stops; the check of
  // `ec` after it tells a broken listing from a finished one.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename();
    const auto relative = relative_folder.empty() ? path_text(name) : relative_folder + "/" + path_text(name);
    if (name == ".git") {
      if (relative == ".git") continue;
      return std::string(kPackGitText);
    }
    // Looks at the entry itself, so a link to a folder is refused below and never descended into.
    const auto status = stdfs::symlink_status(it->path(), ec);
    if (ec) return io_text(ec);
    if (stdfs::is_symlink(status)) return std::string(kPackSymlinkText);
    if (stdfs::is_directory(status)) {
      if (auto refused = walk_level(root, it->path(), relative, visit)) return refused;
      continue;
    }
    if (auto refused = visit(it->path(), relative)) return refused;
  }
  if (ec) return io_text(ec);
  return std::nullopt;
}

}  // namespace

std::string io_text(const std::error_code& ec) { return ec.message(); }

std::string path_text(const stdfs::path& relative) {
  auto text = text::to_utf8_lossy(relative.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool has_escaping_segment(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    const auto segment = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Splitting at slashes puts "a/b" before "a-b", because "a" is less than "a-b"; plain byte order
// would reverse them, "-" being below "/".
bool path_order_less(std::string_view a, std::string_view b) {
  while (true) {
    const auto a_slash = a.find('/');
    const auto b_slash = b.find('/');
    const auto a_head = a.substr(0, a_slash);
    const auto b_head = b.substr(0, b_slash);
    if (a_head != b_head) return a_head < b_head;
    // The path that ends first is less, so "a" precedes "a/b"; equal paths give false, as a sort
    // needs.
    if (a_slash == std::string_view::npos || b_slash == std::string_view::npos) {
      return a_slash == std::string_view::npos && b_slash != std::string_view::npos;
    }
    a.remove_prefix(a_slash + 1);
    b.remove_prefix(b_slash + 1);
  }
}

std::string_view file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

std::string_view file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

bool is_markdown_declaration(std::string_view name) {
  if (file_extension(name) != "md") return false;
  const auto stem = file_stem(name);
  return !stem.empty() && text::is_valid_utf8(stem) && text::ascii_lower(stem) != "readme";
}

std::optional<std::string> walk_tree(const stdfs::path& root, const stdfs::path& folder, const TreeFileVisitor& visit) {
  std::error_code ec;
  if (!stdfs::exists(folder, ec) || ec) return std::nullopt;
  // Compares path text without resolving links; an empty result means there is no relative form,
  // as between an absolute and a relative path.
  const auto relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty()) return std::string(kPackEscapedText);
  const auto start = path_text(relative);
  if (start.starts_with("..")) return std::string(kPackEscapedText);
  // "." means the folder is the root itself; an empty start keeps "./" off the names, so the top
  // ".git" is still recognised.
  return walk_level(root, folder, start == "." ? std::string() : start, visit);
}

}  // namespace kavro::pack::detail
