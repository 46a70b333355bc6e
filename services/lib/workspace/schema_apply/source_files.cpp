/*
 * Walks a schema directory and gives its .surql files as a sorted list, or the entities they
 * define as a set. The recursive walk checks each entry before it descends into it or keeps it,
 * and read_schema_source_statements then parses the listed files one after another. Nothing is
 * cached, so each call reads the disk again.
 */
#include "schema_apply/source_files.hpp"

#include <fstream>
#include <sstream>

#include "schema_apply/refusal.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/source_walk.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

std::expected<void, LibError> collect_schema_sources(const stdfs::path& directory, std::vector<stdfs::path>& out) {
  if (auto ok = check_schema_source_entry(directory); !ok) return ok;
  std::vector<stdfs::path> entries;
  std::error_code ec;
  stdfs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(schema_refused("cannot inspect schema source"));
  // A failed increment sets `ec` and turns the iterator into the end iterator, so only the check
  // after the loop tells a broken walk from a finished one.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(schema_refused("cannot inspect schema source"));
  // Directory iteration has no fixed order; sorting first makes it predictable which entry is
  // refused first.
  schema_guard::sort_path_order(entries);
  for (const auto& entry : entries) {
    // Comes before the extension test, so a link refuses the listing even when it is not a .surql
    // file.
    if (auto ok = check_schema_source_entry(entry); !ok) return ok;
    const auto status = stdfs::symlink_status(entry, ec);
    if (ec) return std::unexpected(schema_refused("cannot inspect schema source"));
    if (status.type() == stdfs::file_type::directory) {
      if (auto ok = collect_schema_sources(entry, out); !ok) return ok;
    } else if (schema_guard::has_surql_extension(entry)) {
      out.push_back(entry);
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> read_file_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream sink;
  sink << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty file leaves failbit set by operator<<; that is still a read.
  return std::move(sink).str();
}

std::expected<void, LibError> check_schema_source_entry(const stdfs::path& path) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec || status.type() == stdfs::file_type::not_found)
    return std::unexpected(schema_refused("cannot inspect schema source"));
  if (status.type() == stdfs::file_type::symlink) return std::unexpected(schema_refused("symlink in module source"));
  return {};
}

std::expected<std::vector<stdfs::path>, LibError> list_schema_sources(const stdfs::path& directory) {
  std::vector<stdfs::path> files;
  if (auto ok = collect_schema_sources(directory, files); !ok) return std::unexpected(ok.error());
  // The walk sorts one directory at a time, which need not match the order of full paths, so the
  // whole list is sorted once more.
  schema_guard::sort_path_order(files);
  return files;
}

std::expected<void, LibError> read_schema_source_statements(const stdfs::path& schema_dir, DefinedSet& defined) {
  std::error_code ec;
  // This status follows links: a link to an existing directory passes here and is refused by the
  // listing.
  if (stdfs::status(schema_dir, ec).type() == stdfs::file_type::not_found || ec) return {};
  auto files = list_schema_sources(schema_dir);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    auto text = read_file_bytes(file);
    if (!text || !text::is_valid_utf8(*text)) return std::unexpected(schema_source_read_error());
    for (const auto& head : schema_guard::parse_ddl_heads(*text)) {
      // Heads of every verb must parse, since one that is not understood might define something
      // the set would then lack. After a refusal, `defined` may already hold entries from earlier
      // files.
      if (!head.parsed) return std::unexpected(schema_refused("unclassifiable source DDL"));
      if (head.verb == schema_guard::DdlVerb::kDefine) defined.emplace(head.kind, head.name, head.table);
    }
  }
  return {};
}

}  // namespace kavro::schema_apply
