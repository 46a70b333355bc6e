/*
 * Keeps small JSON row files, one per id and named after it, in a directory under the module root.
 * read_install_rows collects their raw text by id, and parse_pack_row turns one such text into a
 * row or nothing. Writing, removing and reading share the is_row_stem rule, so a row that is
 * written can be found and removed again. The row directory on reading and writing, and each row
 * file on reading and removal, are looked at without following a link.
 */
#include "pack/install_rows.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"
#include "json/pretty_writer.hpp"
#include "json/reader.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/pack_paths.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;

namespace {

// Counts the bytes before ".json", so the longest row file name has 85.
constexpr std::size_t kMaxRowStem = 80;

// Allows ASCII letters and digits alone, which keeps dots and slashes out of paths built from an
// id and makes the reader pass over names beginning with ".pack-row-".
bool is_row_stem(std::string_view stem) {
  return !stem.empty() && stem.size() <= kMaxRowStem && std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The stem of a row file name, or nothing when the name is no row's.
std::optional<std::string> row_stem(const std::string& name) {
  if (!name.ends_with(".json")) return std::nullopt;
  // The 5 is the length of ".json": "crm.json" gives "crm", and a bare ".json" gives an empty
  // stem, which is refused below.
  auto stem = name.substr(0, name.size() - 5);
  if (!is_row_stem(stem)) return std::nullopt;
  return stem;
}

}  // namespace

// A missing directory, or something else in its place, counts as no rows. One row that cannot be
// read or is not UTF-8 fails the whole call, so a caller never takes a partial map for a full one.
std::expected<std::map<std::string, std::string>, std::string> read_install_rows(const stdfs::path& module_root,
                                                                                 std::string_view row_directory) {
  const auto directory = module_root / row_directory;
  std::map<std::string, std::string> rows;
  std::error_code ec;
  const auto status = stdfs::symlink_status(directory, ec);
  // Must come before the test of `ec`, since looking up a missing path can set the error code as
  // well.
  if (status.type() == stdfs::file_type::not_found) return rows;
  if (ec) return std::unexpected(ec.message());
  if (status.type() != stdfs::file_type::directory) return rows;
  stdfs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(ec.message());
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    auto stem = row_stem(it->path().filename().string());
    if (!stem) continue;
    const auto entry = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    // Passes over links and folders named like rows; this has to happen before the read, because
    // read_whole_file follows links.
    if (entry.type() != stdfs::file_type::regular) continue;
    auto text = detail::read_whole_file(it->path());
    if (!text) return std::unexpected(text.error());
    if (!text::is_valid_utf8(*text)) return std::unexpected(std::string(std::strerror(EILSEQ)));
    rows.emplace(std::move(*stem), std::move(*text));
  }
  // A failed increment also ends the loop, so without this check a listing cut short would be
  // returned as complete.
  if (ec) return std::unexpected(ec.message());
  return rows;
}

std::expected<void, std::string> write_pack_install_row(const stdfs::path& module_root, std::string_view id,
                                                        std::string_view name,
                                                        const std::vector<AudienceOverride>& overrides) {
  if (!is_lowercase_word(id) || !is_lowercase_word(name)) {
    return std::unexpected(std::string("a pack install id and name are lowercase words starting with a letter"));
  }
  // The reader skips stems that fail this test, so a row under an id of 81 letters would be
  // written but never found.
  if (!is_row_stem(id)) return std::unexpected(std::string("a pack install id is not a file name"));
  const auto directory = module_root / kPackInstallRows;
  std::error_code ec;
  // Tested before create_directories, which accepts a link to an existing folder as a folder
  // already made.
  if (stdfs::symlink_status(directory, ec).type() == stdfs::file_type::symlink) {
    return std::unexpected(std::string("a pack install directory cannot be a symlink"));
  }
  stdfs::create_directories(directory, ec);
  if (ec) return std::unexpected(ec.message());
  json::Value row = json::Value::object({{"name", json::Value::string(std::string(name)), {}}});
  write_audience_override_field(row, overrides);
  auto written =
      fs::write_file_atomic(directory, ".pack-row-", directory / fmt::format("{}.json", id), json::write_pretty(row));
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

// A row that is already gone counts as removed, so the call can be repeated.
std::expected<void, std::string> remove_install_row(const stdfs::path& module_root, std::string_view row_directory,
                                                    std::string_view id) {
  if (auto valid = validate_pack_id_segment(id); !valid) return valid;
  if (!is_row_stem(id)) return std::unexpected(std::string("a pack id is empty"));
  const auto row = module_root / row_directory / fmt::format("{}.json", id);
  std::error_code ec;
  const auto status = stdfs::symlink_status(row, ec);
  if (status.type() == stdfs::file_type::not_found) return {};
  if (ec) return std::unexpected(ec.message());
  if (status.type() != stdfs::file_type::regular) {
    return std::unexpected(std::string("a pack install record cannot be a symlink"));
  }
  // False without an error means the row vanished after the lookup, which is success too; only a
  // set `ec` is a failure.
  if (!stdfs::remove(row, ec) && ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> remove_pack_install_row(const stdfs::path& module_root, std::string_view id) {
  return remove_install_row(module_root, kPackInstallRows, id);
}

// Takes `id` as given and checks only the text. With id "crm", {"name":"sales"} gives a row
// without overrides, while a name of "Sales" gives nothing.
std::optional<PackRow> parse_pack_row(std::string id, std::string_view text) {
  auto value = json::read(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* name = value->find("name");
  if (name == nullptr || !name->is_string() || !is_lowercase_word(name->as_string())) return std::nullopt;
  PackRow row{std::move(id), name->as_string(), {}};
  // A missing key leaves the list empty, but a malformed one rejects the whole row, so overrides
  // are not dropped unnoticed.
  if (const json::Value* overrides = value->find("audience_override")) {
    auto read = deserialize_audience_override(*overrides);
    if (!read) return std::nullopt;
    row.audience_override = std::move(*read);
  }
  return row;
}

}  // namespace kavro::pack
