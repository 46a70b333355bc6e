/*
 * Builds a temporary copy of a project's database tree in which the schema sources hold only their
 * DEFINE text. stage_define_only_schema creates the directory, gives it to a StagedCopy at once
 * and lets copy_schema_tree fill it recursively, so a failure on the way is cleaned up by the
 * destructor. sources_carry_reviewed_removes makes the same text comparison without writing
 * anything.
 */
#include "schema_apply/staged_copy.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "fs/temp_tree.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/source_files.hpp"
#include "schema_guard/define_only.hpp"
#include "schema_guard/source_walk.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// Whether `path` lies inside `dir`, compared component by component.
bool lies_inside(const stdfs::path& path, const stdfs::path& dir) {
  // Whole components are compared, so "/a/schema2" is not inside "/a/schema", which a plain prefix
  // test would claim. The test is lexical, so both paths must be spelled from the same base.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Stream errors stick and close() flushes, so this one test covers a failed open, a failed write
  // and a disk that fills up at the end.
  return !out.fail();
}

}  // namespace

StagedCopy& StagedCopy::operator=(StagedCopy&& other) noexcept {
  // Without this test a self-move would delete the directory it is meant to keep.
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

void StagedCopy::release() noexcept {
  // A moved-from object has an empty path, so it deletes nothing, and a second release is
  // harmless. Deletion errors are dropped because the destructor calls this.
  if (dir_.empty()) return;
  std::error_code ec;
  stdfs::remove_all(dir_, ec);
  dir_.clear();
}

std::expected<bool, LibError> sources_carry_reviewed_removes(const stdfs::path& schema_dir) {
  std::error_code ec;
  if (stdfs::status(schema_dir, ec).type() == stdfs::file_type::not_found || ec) return false;
  auto files = list_schema_sources(schema_dir);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    auto text = read_file_bytes(file);
    if (!text || !text::is_valid_utf8(*text)) return std::unexpected(schema_source_read_error());
    // Any difference from the reduced text counts, and the first one ends the search, so later
    // files are not read.
    if (schema_guard::define_only_text(*text) != *text) return true;
  }
  return false;
}

std::expected<void, LibError> copy_schema_tree(const stdfs::path& source, const stdfs::path& destination,
                                               const stdfs::path& schema_dir, const StagedTexts& texts) {
  if (auto ok = check_schema_source_entry(source); !ok) return ok;
  std::error_code ec;
  const auto status = stdfs::symlink_status(source, ec);
  if (ec) return std::unexpected(schema_source_prepare_error());
  switch (status.type()) {
    case stdfs::file_type::regular: {
      if (lies_inside(source, schema_dir) && schema_guard::has_surql_extension(source)) {
        const auto key = "database/schema/" + source.lexically_relative(schema_dir).generic_string();
        // A given text wins before the source is read, so it is written as it stands, with neither
        // the UTF-8 check nor the reduction. The key for 020_tables/user/010_table.surql below the
        // schema directory is "database/schema/020_tables/user/010_table.surql".
        if (const auto given = texts.find(key); given != texts.end()) {
          if (!write_file(destination, given->second)) return std::unexpected(schema_source_prepare_error());
          return {};
        }
        auto bytes = read_file_bytes(source);
        if (!bytes) return std::unexpected(schema_source_read_error());
        if (!text::is_valid_utf8(*bytes)) return std::unexpected(schema_source_utf8_error());
        const auto reduced = schema_guard::define_only_text(*bytes);
        if (reduced != *bytes) {
          // A source that held nothing but REMOVE statements leaves no file behind. One that was
          // blank from the start is unchanged by the reduction and is copied below.
          if (text::trim_unicode(reduced).empty()) return {};
          if (!write_file(destination, reduced)) return std::unexpected(schema_source_prepare_error());
          return {};
        }
      }
      stdfs::copy_file(source, destination, stdfs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(schema_source_prepare_error());
      return {};
    }
    case stdfs::file_type::directory: {
      stdfs::create_directories(destination, ec);
      if (ec) return std::unexpected(schema_source_prepare_error());
      std::vector<stdfs::path> entries;
      stdfs::directory_iterator it(source, ec);
      if (ec) return std::unexpected(schema_source_prepare_error());
      for (; it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
      if (ec) return std::unexpected(schema_source_prepare_error());
      // Gives a fixed order, so that with several bad entries the same one is reported each time.
      std::sort(entries.begin(), entries.end(), [](const stdfs::path& a, const stdfs::path& b) {
        return a.filename().native() < b.filename().native();
      });
      for (const auto& entry : entries) {
        const auto name = entry.filename();
        // The name becomes part of the destination path, where ".." would lead out of the copy.
        if (name.empty() || name == "." || name == "..") return std::unexpected(schema_source_prepare_error());
        if (auto ok = copy_schema_tree(entry, destination / name, schema_dir, texts); !ok) return ok;
      }
      return {};
    }
    default:
      // Sockets, pipes and devices end the copy instead of being skipped; links were already
      // refused at the top.
      return std::unexpected(schema_source_prepare_error());
  }
}

std::expected<StagedCopy, LibError> stage_define_only_schema(const stdfs::path& project_dir, const StagedTexts& texts) {
  std::string pattern = kavro::fs::temp_base_dir() + "/.tmpXXXXXX";
  // mkdtemp replaces the six X's in the buffer itself, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(schema_source_prepare_error());
  StagedCopy staged{stdfs::path(pattern)};
  const stdfs::path database = project_dir / "database";
  std::error_code ec;
  // A project without a database folder gets an existing but bare directory; empty() on the result
  // is still false, as it only tells whether a path is held.
  if (stdfs::status(database, ec).type() == stdfs::file_type::not_found || ec) return staged;
  if (auto ok = copy_schema_tree(database, staged.path() / "database", database / "schema", texts); !ok) {
    return std::unexpected(ok.error());  // `staged` deletes the partial copy
  }
  return staged;
}

}  // namespace kavro::schema_apply
