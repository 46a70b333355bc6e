/*
 * Reads the source files and checks the ledger rows that an inventory is built from. Paths are
 * gathered from the schema tree, the seed directory and two context files, then sorted, checked
 * for links and read whole within size bounds. Ledger rows are reduced to maps from key to hash
 * once their shape has been checked. Both halves refuse input they can't classify with an
 * inconclusive error instead of skipping it, so a result that is returned leaves no such gap.
 */
#include "schema_apply/inventory_sources.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <utility>

#include "crypto/sha256.hpp"
#include "schema_apply/ownership.hpp"
#include "schema_guard/source_walk.hpp"
#include "text/plain_segments.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace fs = std::filesystem;
using error::LibError;

namespace {

LibError io(const std::error_code& ec) { return LibError(error::IoError::from_errno(ec.value())); }

constexpr std::string_view kSchemaKinds[] = {"api",    "user",   "table",    "field",    "index",
                                             "event",  "param",  "model",    "access",   "bucket",
                                             "config", "module", "function", "analyzer", "sequence"};

// Expects a known kind, a colon, a middle part, a second colon and a non-empty rest. The middle
// may be empty: table::person and field:person:name pass, while table:person has no second colon
// and field:person: has nothing after it.
bool valid_schema_key(std::string_view key) {
  const auto first = key.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = key.find(':', first + 1);
  if (second == std::string_view::npos || second + 1 >= key.size()) return false;
  return std::ranges::find(kSchemaKinds, key.substr(0, first)) != std::end(kSchemaKinds);
}

// Only ever clears ok, so several calls can share one flag that is tested once at the end. The
// returned view points into the JSON value and must not outlive it. A null object is handled like
// a missing member.
std::string_view text_at(const json::Value* object, std::string_view name, bool& ok) {
  const json::Value* m = object && object->is_object() ? object->find(name) : nullptr;
  if (!m || !m->is_string()) {
    ok = false;
    return {};
  }
  return m->as_string();
}

}  // namespace

// Gives the refusals one common prefix, which sets them apart from the plain I/O errors made by
// io.
LibError inventory_inconclusive(std::string_view detail) {
  return LibError::db("schema_inventory: inconclusive: " + std::string(detail));
}

// Looks at the entry itself without following it, so a dangling symlink counts as present.
std::expected<bool, LibError> source_entry_present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Tested before ec because a missing path can set ec too. In the other order plain absence would
  // be reported as a failed lookup.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec)
    return std::unexpected(inventory_inconclusive("source resolution unavailable; absence cannot be established"));
  return true;
}

std::expected<void, LibError> refuse_ambient_schema_config(const fs::path& project_dir) {
  // Being set is enough, even to an empty value.
  if (std::getenv("SURREALDB_FOLDER") != nullptr) {
    return std::unexpected(inventory_inconclusive("ambient folder resolution unsupported"));
  }
  // Walks from the project directory up through its parents, since a config found in any of them
  // could redirect the sources. The project's own marker lies in database/ and isn't met on this
  // walk. It stops at the root, or when a relative path has no parent left.
  fs::path dir = project_dir;
  for (;;) {
    auto present = source_entry_present(dir / "deruvudira.toml");
    if (!present) return std::unexpected(present.error());
    if (*present) return std::unexpected(inventory_inconclusive("discovered alternate DeruvudIra config unsupported"));
    if (!dir.has_relative_path()) break;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = std::move(parent);
  }
  // Dotenv files are looked for in the project directory alone, not in its parents.
  for (const char* name : {".env", ".env.local"}) {
    auto present = source_entry_present(project_dir / name);
    if (!present) return std::unexpected(present.error());
    if (*present) return std::unexpected(inventory_inconclusive("dotenv source resolution unsupported"));
  }
  return {};
}

// Appends to out and keeps counting in entries, so consecutive calls share both bounds. Callers
// start with depth 0. On an error out may already hold some paths.
std::expected<void, LibError> collect_surql_files(const fs::path& dir, bool recursive, std::vector<fs::path>& out,
                                                  std::size_t depth, std::size_t& entries) {
  if (depth > kInventoryMaxDepth)
    return std::unexpected(inventory_inconclusive("source traversal exceeds 64 directory levels"));
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  // A missing directory is not an error and adds nothing, so a project without seeds can still be
  // read.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(io(ec));
  if (status.type() != fs::file_type::directory) {
    return std::unexpected(inventory_inconclusive("source directory is a symlink or not a directory"));
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io(ec));
    // Counts every entry, including directories and files with other extensions, which bounds the
    // walk even where few files match.
    if (++entries > kInventoryMaxEntries) {
      return std::unexpected(inventory_inconclusive("source traversal exceeds 8192 entries; no partial result"));
    }
    const fs::path path = dir / it->path().filename();
    const auto entry = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(io(ec));
    // A symlink is refused whatever its name. Subdirectories are passed over when the walk isn't
    // recursive, and other kinds of entries, such as sockets, are ignored.
    switch (entry.type()) {
      case fs::file_type::directory:
        if (recursive) {
          if (auto ok = collect_surql_files(path, true, out, depth + 1, entries); !ok) return ok;
        }
        break;
      case fs::file_type::regular:
        if (schema_guard::has_surql_extension(path)) {
          if (out.size() >= kInventoryMaxFiles) {
            return std::unexpected(inventory_inconclusive("source exceeds 8192 files; no partial result"));
          }
          out.push_back(path);
        }
        break;
      case fs::file_type::symlink:
        return std::unexpected(inventory_inconclusive("symlink in source"));
      default:
        break;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // finished. Without this check a listing that broke off would pass as complete.
  if (ec) return std::unexpected(io(ec));
  return {};
}

std::expected<InventorySources, LibError> read_inventory_sources(const fs::path& project_dir) {
  std::vector<fs::path> paths;
  std::size_t entries = 0;
  if (auto ok = collect_surql_files(project_dir / "database/schema", true, paths, 0, entries); !ok) {
    return std::unexpected(ok.error());
  }
  // Seeds are taken from the top level only, which matches the seed keys that
  // parse_inventory_ledgers accepts.
  if (auto ok = collect_surql_files(project_dir / "database/seed", false, paths, 0, entries); !ok) {
    return std::unexpected(ok.error());
  }
  for (const char* context : {"database/deruvudira.toml", "database/setup.surql"}) {
    auto present = source_entry_present(project_dir / context);
    if (!present) return std::unexpected(present.error());
    if (*present) paths.push_back(project_dir / context);
  }
  // Directory iteration has no set order. Sorting fixes the reading order, and with it which of
  // several faulty files is reported.
  std::ranges::sort(paths);

  InventorySources sources;
  std::uint64_t total = 0;
  std::size_t read = 0;
  for (const auto& path : paths) {
    const fs::path relative = path.lexically_relative(project_dir);
    // Compares path text without touching the disk. Links are handled by the walk that follows.
    if (relative.empty() || *relative.begin() == "..") {
      return std::unexpected(inventory_inconclusive("source outside selected project"));
    }
    // Checks each component below the project directory. The directory walk looked at
    // database/schema itself but not at database, so a link there would only be noticed here.
    fs::path walked = project_dir;
    std::error_code ec;
    for (const auto& part : relative) {
      walked /= part;
      const auto status = fs::symlink_status(walked, ec);
      if (ec) return std::unexpected(io(ec));
      if (status.type() == fs::file_type::symlink) {
        return std::unexpected(inventory_inconclusive("symlink in source resolution"));
      }
    }
    const auto status = fs::status(path, ec);
    if (ec) return std::unexpected(io(ec));
    // file_size is asked only for a regular file. Other types get 0 here and are refused by the
    // type test below.
    const auto size = status.type() == fs::file_type::regular ? fs::file_size(path, ec) : 0;
    if (ec) return std::unexpected(io(ec));
    // The sum is tested before the file is opened, so the total read stays within the bound.
    if (status.type() != fs::file_type::regular || size > kInventoryMaxFileBytes ||
        total + size > kInventoryMaxSourceBytes || read >= kInventoryMaxFiles) {
      return std::unexpected(inventory_inconclusive("source exceeds inventory bounds or is not a regular file"));
    }
    total += size;
    ++read;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(io(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    const auto got = static_cast<std::uint64_t>(in.gcount());
    if (in.bad()) return std::unexpected(io(std::error_code(EIO, std::generic_category())));
    // One byte more than the metadata said means the file grew meanwhile.
    const bool grew = got == size && in.peek() != std::char_traits<char>::eof();
    // A file that shrank gives fewer bytes than its metadata said: with a size of 5 and 3 bytes
    // left, got is 3 and the read is refused.
    if (got != size || grew)
      return std::unexpected(inventory_inconclusive("source changed during read or exceeds bounds"));
    if (!text::is_valid_utf8(bytes)) return std::unexpected(inventory_inconclusive("source is not UTF-8"));
    std::string key = relative.generic_string();
    if (!text::is_valid_utf8(key)) return std::unexpected(inventory_inconclusive("source path is not UTF-8"));
    std::ranges::replace(key, '\\', '/');
    sources.insert_or_assign(std::move(key), std::move(bytes));
  }
  // The marker is optional while paths are gathered and required here. Only its presence is
  // tested, not its content.
  if (!sources.contains("database/deruvudira.toml")) {
    return std::unexpected(inventory_inconclusive("selected project marker missing"));
  }
  return sources;
}

bool is_plain_surql_key(std::string_view key, std::string_view prefix) {
  return key.starts_with(prefix) && key.ends_with(".surql") && key.find('\\') == std::string_view::npos &&
         text::has_plain_segments(key);
}

// Returns both maps or an error, never a part of the rows.
std::expected<InventoryLedgers, LibError> parse_inventory_ledgers(const json::Value& entity_rows,
                                                                  const json::Value& seed_rows) {
  if (!entity_rows.is_array()) return std::unexpected(inventory_inconclusive("schema ledger malformed"));
  if (!seed_rows.is_array()) return std::unexpected(inventory_inconclusive("seed ledger malformed"));
  if (entity_rows.items().size() > kInventoryMaxRows || seed_rows.items().size() > kInventoryMaxRows) {
    return std::unexpected(inventory_inconclusive("ledger exceeds 8192 rows; no partial result"));
  }
  InventoryLedgers out;
  // Duplicates are judged by namespace and key together, so the same key may occur once under sync
  // and once under schema.
  std::set<std::pair<std::string, std::string>, std::less<>> seen;
  for (const auto& row : entity_rows.items()) {
    bool ok = true;
    const std::string ns(text_at(&row, "ns", ok));
    if (!ok) return std::unexpected(inventory_inconclusive("schema ledger namespace malformed"));
    const std::string key(text_at(&row, "key", ok));
    if (!ok) return std::unexpected(inventory_inconclusive("schema ledger key malformed"));
    if (!seen.emplace(ns, key).second)
      return std::unexpected(inventory_inconclusive("schema ledger contains duplicate keys"));
    const json::Value* val = row.find("val");
    // Stays false for any namespace other than sync and schema, so rows such as those under sync@
    // end in the refusal below.
    bool shaped = false;
    if (ns == "sync") {
      const auto hash = text_at(val, "hash", ok);
      shaped = ok && is_plain_surql_key(key, "database/schema/") && is_lower_hex64(hash);
      // Only sync rows are kept, as they hold the per-file hashes. Rows under schema are checked
      // for shape and then dropped.
      if (shaped) out.schema_file_hashes.emplace(key, hash);
    } else if (ns == "schema") {
      const auto path = text_at(val, "source_path", ok);
      const auto file_hash = text_at(val, "file_hash", ok);
      const auto statement_hash = text_at(val, "statement_hash", ok);
      shaped = ok && valid_schema_key(key) && is_plain_surql_key(path, "database/schema/") &&
               is_lower_hex64(file_hash) && is_lower_hex64(statement_hash);
    }
    if (!shaped) {
      return std::unexpected(inventory_inconclusive("schema ledger is malformed or uses unsupported named scope"));
    }
  }
  for (const auto& row : seed_rows.items()) {
    bool ok = true;
    const std::string key(text_at(&row, "key", ok));
    if (!ok) return std::unexpected(inventory_inconclusive("seed ledger key malformed"));
    bool hash_ok = true;
    const std::string hash(text_at(&row, "hash", hash_ok));
    // The seed file must lie directly in database/seed/. The search for another slash starts at
    // index 16, after "./" and the 14 characters of the directory: ./database/seed/a.surql passes,
    // ./database/seed/x/a.surql doesn't.
    const bool direct_seed = key.starts_with("./") &&
                             is_plain_surql_key(std::string_view(key).substr(2), "database/seed/") &&
                             key.find('/', 2 + std::string_view("database/seed/").size()) == std::string::npos;
    const bool receipt = key == kModuleIconReceiptKey;
    if (!(direct_seed || receipt) || !is_lower_hex64(hash) || out.seed_hashes.contains(key)) {
      return std::unexpected(
          inventory_inconclusive("seed ledger is malformed, duplicated or uses unsupported path resolution"));
    }
    out.seed_hashes.emplace(key, hash);
  }
  return out;
}

// The expected hash is taken from a fixed label, not from a file's content. A different hash is
// reported as a status and doesn't stop the inventory.
std::string_view module_icon_receipt_status(std::string_view recorded_hash) {
  return recorded_hash == crypto::sha256_hex(kModuleIconReceiptLabel) ? "recorded" : "unexpected_hash";
}

}  // namespace kavro::schema_apply
