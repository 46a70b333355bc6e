/*
 * Books take precedence in the merge: a pack row can replace only a book's audience overrides, and
 * a folder counts only when no book claims it. An unclaimed folder gets its record from its
 * manifest, with a pack row's id and overrides laid on top, or from its bare name when the
 * manifest cannot be read. The name lookups and the catalogue's short form run this whole listing
 * on each call, as nothing is cached here. They differ in the flag they pass on to the book
 * reader.
 */
#include "pack/installed_packs.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "pack/install_rows.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_books.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;

namespace {

// A pack's name and its bound prefix may differ, and either one reserves the folder. With a book
// named `crm` and bound to `sales`, neither folder is listed a second time.
bool book_claims_folder(const InstallRecord& book, const std::string& folder) {
  return book.name == folder || book.bound_prefix == folder;
}

InstallRecord bare_install_record(const std::string& folder) {
  InstallRecord record;
  record.name = folder;
  record.declared_prefix = folder;
  record.bound_prefix = folder;
  return record;
}

// The folder name, not the manifest's name, becomes both the record's name and its bound prefix. A
// manifest with prefix `crm` in folder `sales` gives declared `crm`, bound `sales` and `rewritten`
// true.
InstallRecord folder_install_record(const std::string& folder, const Manifest& manifest) {
  InstallRecord record;
  record.id = manifest.id;
  record.name = folder;
  record.declared_prefix = manifest.prefix;
  record.bound_prefix = folder;
  record.version = manifest.version;
  record.depends = manifest.depends;
  record.touches = manifest.touches;
  record.web = manifest.web;
  record.rewritten = manifest.prefix != folder;
  return record;
}

// The row's id replaces the one from the manifest. The row's name needs no copying, because
// callers pick the row by its name being equal to the folder.
void take_row(InstallRecord& record, const PackRow& row) {
  record.id = row.id;
  record.audience_override = row.audience_override;
}

// The real-directory folders of `system/packs` named by a lowercase word that
// hold a `pack.json` file (links followed for that file), sorted; nothing when
// `system/packs` is absent or no real directory.
std::expected<std::vector<std::string>, std::string> candidate_folders(const stdfs::path& module_root) {
  const auto base = module_root / "system/packs";
  std::vector<std::string> folders;
  std::error_code ec;
  const auto status = stdfs::symlink_status(base, ec);
  // This test comes before the one on `ec`, because a missing path can set `ec` as well, and
  // absence here means an empty list, not a failure.
  if (status.type() == stdfs::file_type::not_found) return folders;
  if (ec) return std::unexpected(ec.message());
  if (status.type() != stdfs::file_type::directory) return folders;
  stdfs::directory_iterator it(base, ec);
  if (ec) return std::unexpected(ec.message());
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !is_lowercase_word(name)) continue;
    // The link itself is examined, not its target, so a linked folder is skipped even when it
    // leads to a real pack.
    const auto entry = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (entry.type() != stdfs::file_type::directory) continue;
    // A separate error code keeps a failed look at one `pack.json` from ending the listing: that
    // folder is merely skipped.
    std::error_code manifest_ec;
    if (!stdfs::is_regular_file(it->path() / "pack.json", manifest_ec)) continue;
    folders.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can see the error. Without this line a partial listing would pass for a full one.
  if (ec) return std::unexpected(ec.message());
  // Directory iteration has no defined order. Sorting makes the later passes, and the order of
  // records with equal ids, repeatable.
  std::sort(folders.begin(), folders.end());
  return folders;
}

}  // namespace

// `system/packs/crm` gives `crm`. `system/packs/crm/web` gives nothing, and so does
// `system/packs/crm/`, so callers must drop a trailing slash first.
std::optional<std::string> pack_name_from_path(std::string_view path) {
  constexpr std::string_view kBase = "system/packs/";
  if (!path.starts_with(kBase)) return std::nullopt;
  const auto rest = path.substr(kBase.size());
  if (rest.find('/') != std::string_view::npos || !is_lowercase_word(rest)) return std::nullopt;
  return std::string(rest);
}

std::expected<std::vector<InstallRecord>, std::string> list_installed_packs(const stdfs::path& module_root,
                                                                            bool strip_file_hashes) {
  auto listed = read_pack_books(module_root, strip_file_hashes);
  if (!listed) return std::unexpected(listed.error());
  auto records = std::move(*listed);
  const std::size_t book_count = records.size();

  auto row_texts = read_install_rows(module_root, kPackInstallRows);
  if (!row_texts) return std::unexpected(row_texts.error());
  std::vector<PackRow> rows;
  for (const auto& [id, text] : *row_texts) {
    // A row that does not parse is dropped silently, whereas a row file that cannot be read has
    // already failed the listing above.
    if (auto row = parse_pack_row(id, text)) rows.push_back(std::move(*row));
  }
  for (auto& book : records) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const PackRow& r) { return r.id == book.id; });
    // The row's list replaces the book's as a whole, even when the row's is empty. A book without
    // a matching row keeps its own.
    if (row != rows.end()) book.audience_override = row->audience_override;
  }

  auto unit_texts = read_install_rows(module_root, kUnitInstallRows);
  if (!unit_texts) return std::unexpected(unit_texts.error());
  std::set<std::string> unit_named;
  for (const auto& [id, text] : *unit_texts) {
    auto unit = unit_row_from_value(text);
    if (!unit) continue;
    // Trailing slashes are cut because pack_name_from_path rejects them: `system/packs/crm/` still
    // names the folder `crm`.
    std::string_view path = unit->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (auto name = pack_name_from_path(path)) unit_named.insert(std::move(*name));
  }

  auto folders = candidate_folders(module_root);
  if (!folders) return std::unexpected(folders.error());
  // This view points into `records`, whose storage must not move while the lambdas below use it.
  // That is why folder records gather in `from_folders` and are joined on only after the last
  // lookup.
  const auto books = std::span(records.data(), book_count);
  const auto claimed = [&](const std::string& folder) {
    return std::any_of(books.begin(), books.end(),
                       [&](const InstallRecord& b) { return book_claims_folder(b, folder); });
  };
  // The pointer stays valid because `rows` no longer changes. When two rows name the same folder,
  // the one with the lower id wins, as rows were collected in id order.
  const auto row_of = [&](const std::string& folder) -> const PackRow* {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const PackRow& r) { return r.name == folder; });
    return row == rows.end() ? nullptr : &*row;
  };

  // Each manifest is parsed once and failures are kept too, so `at` finds an entry for every
  // folder in the passes below.
  std::map<std::string, std::expected<Manifest, std::string>> manifests;
  for (const auto& folder : *folders)
    manifests.emplace(folder, parse_pack_manifest(module_root / "system/packs" / folder));

  // A unit-named folder is only taken for a pack when its manifest id points
  // at it alone (or at the one folder named as its manifest names the pack).
  std::map<std::string, std::vector<std::string>> folders_by_id;
  for (const auto& folder : *folders) {
    const auto& manifest = manifests.at(folder);
    // Folders with a row, a claiming book or an unreadable manifest are decided in the final pass.
    // Leaving them out here keeps them from making another folder's id ambiguous.
    if (row_of(folder) != nullptr || !unit_named.contains(folder) || claimed(folder) || !manifest) continue;
    folders_by_id[manifest->id].push_back(folder);
  }
  std::map<std::string, std::string> adoptable;
  // Say folders `crm` and `leads` both carry the manifest id `sales`. If only the manifest in
  // `crm` names its pack after its folder, `sales` maps to `crm` and `leads` stays unlisted. If
  // both or neither do, the id gets no entry and neither is adopted.
  for (const auto& [id, group] : folders_by_id) {
    if (group.size() == 1) {
      adoptable.emplace(id, group.front());
      continue;
    }
    std::vector<std::string> self_named;
    for (const auto& folder : group) {
      if (manifests.at(folder)->name == folder) self_named.push_back(folder);
    }
    if (self_named.size() == 1) adoptable.emplace(id, self_named.front());
  }
  // Keeps one id from appearing under two names: folder `crm` with manifest id `sales` is refused
  // while a book or row holds `sales` as `leads`. A row counts here even if its folder is gone.
  const auto held_under_other_name = [&](const std::string& id, const std::string& folder) {
    return std::any_of(books.begin(), books.end(),
                       [&](const InstallRecord& b) { return b.id == id && b.name != folder; }) ||
           std::any_of(rows.begin(), rows.end(), [&](const PackRow& r) { return r.id == id && r.name != folder; });
  };

  std::vector<InstallRecord> from_folders;
  for (const auto& folder : *folders) {
    const PackRow* row = row_of(folder);
    const auto& manifest = manifests.at(folder);
    if (claimed(folder)) continue;
    // An unreadable manifest does not hide the folder, even when no row or unit row names it. This
    // must come before the branches below, which dereference the manifest.
    if (!manifest) {
      auto record = bare_install_record(folder);
      if (row != nullptr) take_row(record, *row);
      from_folders.push_back(std::move(record));
      continue;
    }
    if (row != nullptr) {
      auto record = folder_install_record(folder, *manifest);
      take_row(record, *row);
      from_folders.push_back(std::move(record));
      continue;
    }
    // With neither a book nor a pack row, a unit row is the last evidence of an install. A folder
    // that merely lies in `system/packs` with a valid manifest is not listed.
    if (!unit_named.contains(folder)) continue;
    const auto mapped = adoptable.find(manifest->id);
    if (mapped == adoptable.end() || mapped->second != folder || held_under_other_name(manifest->id, folder)) continue;
    from_folders.push_back(folder_install_record(folder, *manifest));
  }
  records.insert(records.end(), std::make_move_iterator(from_folders.begin()),
                 std::make_move_iterator(from_folders.end()));
  std::stable_sort(records.begin(), records.end(),
                   [](const InstallRecord& a, const InstallRecord& b) { return a.id < b.id; });
  return records;
}

namespace {

// Names are compared after the full merge, so books and folders are both found, and the first
// match in id order wins.
std::expected<InstallRecord, std::string> find_named(const stdfs::path& module_root, std::string_view name,
                                                     bool strip_file_hashes) {
  auto listed = list_installed_packs(module_root, strip_file_hashes);
  if (!listed) return std::unexpected(listed.error());
  for (auto& record : *listed) {
    if (record.name == name && !record.id.empty()) return std::move(record);
  }
  return std::unexpected(std::string("no pack with that name is installed"));
}

}  // namespace

std::expected<InstallRecord, std::string> find_install_record(const stdfs::path& module_root, std::string_view name) {
  return find_named(module_root, name, true);
}

std::expected<InstallRecord, std::string> find_install_record_readonly(const stdfs::path& module_root,
                                                                       std::string_view name) {
  return find_named(module_root, name, false);
}

InstalledPacks installed_packs(const stdfs::path& module_root) {
  auto listed = list_installed_packs(module_root, false);
  // The error text is dropped here, and `available` keeps its default of false, which lets a
  // caller tell a failed listing from a module without packs.
  if (!listed) return {};
  InstalledPacks out{true, {}};
  for (auto& record : *listed) {
    out.packs.push_back({std::move(record.id), std::move(record.name), std::move(record.audience_override)});
  }
  return out;
}

std::string effective_tool_audience(const InstalledPack& pack, const std::string& tool, std::string declared) {
  for (const auto& entry : pack.audience_override) {
    if (entry.kind == "tool" && entry.name == tool) return entry.audience;
  }
  return declared;
}

}  // namespace kavro::pack
