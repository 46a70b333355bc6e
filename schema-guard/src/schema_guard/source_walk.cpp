/*
 * Walks a schema folder for its .surql files and supplies the ordering, display and halt helpers
 * that checks such as the seed check build on. walk_surql_files reports a failure as a WalkError,
 * and collect_surql_files turns that into a worded halt. Neither sorts, so a caller that needs a
 * stable order calls sort_path_order afterwards. Nothing is kept between calls.
 */
#include "schema_guard/source_walk.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "schema_guard/detail/text.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

std::optional<stdfs::path> parent_folder(const stdfs::path& dir) {
  // A path such as database/schema/ has an empty filename, and its parent_path is merely
  // database/schema. Dropping the slash first makes the result database. The root is its own
  // parent, which the next line turns into none.
  const stdfs::path trimmed = dir.has_filename() || !dir.has_parent_path() ? dir : dir.parent_path();
  if (!trimmed.has_parent_path() || trimmed.parent_path() == trimmed) return std::nullopt;
  return trimmed.parent_path();
}

bool has_surql_extension(const stdfs::path& path) { return path.extension().native() == ".surql"; }

std::expected<void, WalkError> walk_surql_files(const stdfs::path& directory, std::vector<stdfs::path>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(WalkError{WalkFailure::kOpen, directory, ec});
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path joined = directory / it->path().filename();
    if (!detail::is_valid_utf8(joined.native()))
      return std::unexpected(WalkError{WalkFailure::kNotUtf8, directory, {}});
    std::error_code lookup;
    // symlink_status describes the entry itself, where status would describe the link's target.
    // The link test must come before the recursion, or a link to a folder above would lead the
    // walk in circles.
    const auto status = stdfs::symlink_status(joined, lookup);
    if (lookup) return std::unexpected(WalkError{WalkFailure::kStatus, joined, lookup});
    if (stdfs::is_symlink(status)) return std::unexpected(WalkError{WalkFailure::kLink, joined, {}});
    // Folders are tested before the extension, so a folder named x.surql is walked and not listed
    // as a source.
    if (stdfs::is_directory(status)) {
      if (auto nested = walk_surql_files(joined, out); !nested) return nested;
    } else if (has_surql_extension(joined)) {
      out.push_back(joined);
    }
  }
  // A failed increment makes the iterator equal to the end, so the loop finishes as if all entries
  // were seen. Only ec tells the two apart; without this test a partial list would pass as
  // complete.
  if (ec) return std::unexpected(WalkError{WalkFailure::kEntry, directory, ec});
  return {};
}

GuardResult collect_surql_files(const stdfs::path& directory, std::vector<stdfs::path>& out) {
  auto walked = walk_surql_files(directory, out);
  if (walked) return {};
  const WalkError& e = walked.error();
  switch (e.what) {
    case WalkFailure::kOpen:
      return std::unexpected(Halt::plain(fmt::format("schema apply: could not read schema directory {} ({}). {}",
                                                     e.where.string(), IoError::from(e.ec).text(), kApplyStopped)));
    case WalkFailure::kNotUtf8:
      return std::unexpected(Halt::plain(
          fmt::format("schema apply: a schema path under {} is not UTF-8. {}", e.where.string(), kApplyStopped)));
    case WalkFailure::kLink:
      // For a link or a failed status `where` is the entry, so its parent is the folder to name;
      // for the other failures `where` is already the folder.
      return std::unexpected(Halt::plain(fmt::format(
          "schema apply: a symbolic link under {} is refused ({}); schema folders are walked without following "
          "links. {}",
          e.where.parent_path().string(), e.where.string(), kApplyStopped)));
    case WalkFailure::kStatus:
      return std::unexpected(
          Halt::plain(fmt::format("schema apply: could not read an entry under {} ({}). {}",
                                  e.where.parent_path().string(), IoError::from(e.ec).text(), kApplyStopped)));
    case WalkFailure::kEntry:
      break;
  }
  return std::unexpected(Halt::plain(fmt::format("schema apply: could not read an entry under {} ({}). {}",
                                                 e.where.string(), IoError::from(e.ec).text(), kApplyStopped)));
}

// Comparing whole strings would put a-b/x before a/x, because '-' sorts below '/'. By component, a
// is a prefix of a-b, so a/x comes first.
bool path_order_less(const stdfs::path& a, const stdfs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

void sort_path_order(std::vector<stdfs::path>& paths) { std::stable_sort(paths.begin(), paths.end(), path_order_less); }

std::string relative_display(const stdfs::path& path, const stdfs::path& directory) {
  auto ia = path.begin();
  auto ib = directory.begin();
  for (; ib != directory.end(); ++ia, ++ib) {
    // Iterating db/schema/ yields a last, empty component that no path below it has at that
    // position. Skipping it lets db/schema/900/x.surql still give 900/x.surql.
    if (ib->empty() && std::next(ib) == directory.end()) break;  // trailing slash of the folder
    // Whole components are compared, so db/schema2/x is not taken to lie under db/schema.
    if (ia == path.end() || *ia != *ib) return path.generic_string();
  }
  stdfs::path rest;
  for (; ia != path.end(); ++ia) rest /= *ia;
  // Nothing is left when both paths name the same folder; the full path is returned so that a
  // message never shows an empty name.
  if (rest.empty()) return path.generic_string();
  return rest.generic_string();
}

GuardResult refuse_linked_folder(const stdfs::path& folder) {
  std::error_code ec;
  // A folder that does not exist passes here; whether that matters is left to the caller.
  if (!stdfs::is_symlink(stdfs::symlink_status(folder, ec)) || ec) return {};
  return std::unexpected(Halt::plain(
      fmt::format("schema apply: {} is a symbolic link; schema folders are walked without following links. {}",
                  folder.string(), kApplyStopped)));
}

Halt read_source_halt(const stdfs::path& path, const IoError& error) {
  return Halt::plain(
      fmt::format("schema apply: could not read {} ({}). {}", path.string(), error.text(), kApplyStopped));
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

GuardResult refuse_unclear_reading(std::string_view text, std::string_view display) {
  const auto at = first_unclear_slash(text);
  if (!at) return {};
  return std::unexpected(Halt::plain(fmt::format(
      "Schema apply halted: {}:{}: this '/' may open a regular expression or divide, and the two readings differ "
      "in what is code; the database decides by grammar the guard does not follow. Write a regular expression "
      "where a value is expected (after '=', '(' or ','), or put the value before a division in parentheses.",
      display, line_of(text, *at))));
}

bool env_flag_is_set(const char* name) {
  const char* raw = std::getenv(name);
  // Building a string_view from a null pointer is undefined, so an unset variable must leave here.
  if (raw == nullptr) return false;
  const std::string_view value = detail::trim(raw);
  if (value.empty() || value == "0" || detail::iequals(value, "false")) return false;
  return true;
}

}  // namespace kavro::schema_guard
