/*
 * Collects the bound prefixes of installed packs and uses them in a scan of the module's schema
 * directory. installed_pack_prefixes merges two sources, the JSON records under .kavro/packs and
 * the pack lock read by read_pack_lock_prefixes, then notes the scan's finding in the report. An
 * unreadable record is only logged, but an unreadable lock is returned as an error.
 */
#include "pack/pack_lock_prefixes.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "db/restore_missing.hpp"
#include "json/reader.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_folder.hpp"
#include "schema_source/schema_project.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;

namespace {

// std::unique drops only neighbouring duplicates, so sorting has to come first: {"b", "a", "b"}
// becomes {"a", "b"}.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// "crm" and "crm2" pass; "2crm", "Crm", "crm_x" and a word of 65 bytes do not. The empty test must
// stay ahead of the read of text[0].
bool is_lowercase_word(std::string_view text) {
  // Prefixes become parts of schema names and folder names, so the word stays
  // short and free of anything a name or path would have to escape.
  constexpr std::size_t kMaxBytes = 64;
  if (text.empty() || text.size() > kMaxBytes || text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// An entry without a valid bound prefix is skipped, whereas a lock that cannot be read, parsed or
// recognised as a list of packs is an error. The result is sorted but may hold duplicates, which
// the caller removes.
std::expected<std::vector<std::string>, std::string> read_pack_lock_prefixes(const stdfs::path& module_root) {
  const auto located = pack_lock_path(module_root);
  if (!located) {
    return std::unexpected(
        fmt::format("schema apply: {} ({}). Apply stopped before prune.", located.error(), module_root.string()));
  }
  const stdfs::path& lock = *located;
  const auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("schema apply: {} ({}). Apply stopped before prune.", what, lock.string()));
  };
  std::error_code ec;
  const auto st = stdfs::status(lock, ec);
  // No lock means no locked packs, not a failure. This is tested before `ec` is looked at, because
  // the error code can be set for a missing file as well.
  if (st.type() == stdfs::file_type::not_found) return std::vector<std::string>{};
  auto text = detail::read_whole_file(lock);
  if (ec || !text) return fail("could not read the pack lock");
  auto parsed = json::read(*text);
  if (!parsed) return fail("the pack lock is not JSON");
  // A `packs` of another kind is no list of packs: read as none, it would
  // leave every installed pack's schema open to the absent-source removal.
  const json::Value* packs = parsed->is_object() ? parsed->find("packs") : nullptr;
  if (packs == nullptr || !packs->is_array()) return fail("the pack lock does not list packs");
  std::vector<std::string> out;
  for (const auto& entry : packs->items()) {
    const json::Value* prefix = entry.is_object() ? entry.find("bound_prefix") : nullptr;
    if (prefix != nullptr && prefix->is_string() && is_lowercase_word(prefix->as_string())) {
      out.push_back(prefix->as_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Without a schema project or its database/schema directory there is nothing to scan, so this
// succeeds before any record or the lock is read.
std::expected<void, std::string> installed_pack_prefixes(const stdfs::path& module_root, json::Value& report) {
  auto project = schema_source::schema_project_dir(module_root);
  if (!project) return {};
  const stdfs::path schema = *project / "database/schema";
  std::error_code ec;
  if (!stdfs::is_directory(schema, ec)) return {};

  std::vector<std::string> prefixes;
  stdfs::directory_iterator it(module_root / ".kavro/packs", ec);
  // A records directory that is missing or cannot be opened skips the loop, leaving the lock as
  // the only source of prefixes.
  if (!ec) {
    for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& p = it->path();
      if (p.extension() != ".json" || p.filename() == ".json") continue;
      auto text = detail::read_whole_file(p);
      if (!text) {
        std::cerr << "schema apply: could not read a pack record (" << p.string() << ")\n";
        // One bad record does not stop the run; its prefix can still arrive through the lock.
        continue;
      }
      auto record = json::read(*text);
      if (!record) {
        std::cerr << "schema apply: a pack record is not JSON (" << p.string() << ")\n";
        continue;
      }
      const json::Value* prefix = record->is_object() ? record->find("bound_prefix") : nullptr;
      if (prefix != nullptr && prefix->is_string() && is_lowercase_word(prefix->as_string())) {
        prefixes.push_back(prefix->as_string());
      }
    }
  }
  sort_unique(prefixes);
  auto locked = read_pack_lock_prefixes(module_root);
  if (!locked) return std::unexpected(locked.error());
  prefixes.insert(prefixes.end(), locked->begin(), locked->end());
  // A pack usually appears in both sources, so the merged list needs a second pass: records
  // {"crm"} and lock {"crm", "hr"} give {"crm", "hr"}.
  sort_unique(prefixes);

  bool noticed = false;
  db::scan_unpacked_schema(schema, schema, prefixes, noticed);
  // The report changes only when the scan set `noticed`. An existing "unpacked" member is
  // overwritten rather than appended again, so repeated calls on one report do not add a duplicate
  // key.
  if (noticed && report.is_object()) {
    auto& members = report.members();
    const auto existing =
        std::find_if(members.begin(), members.end(), [](const json::Member& m) { return m.name == "unpacked"; });
    if (existing != members.end()) {
      existing->value = json::Value::boolean(true);
    } else {
      members.push_back({"unpacked", json::Value::boolean(true), {}});
    }
  }
  return {};
}

}  // namespace kavro::pack
