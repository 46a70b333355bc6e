#pragma once
// A pack's install record (its pack book, `.kavro/packs/<id>.json`): the
// record, its two readers (the file's text, or a document parsed earlier by
// the store), its writer, and the unit row by which a pack folder also counts
// as installed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "pack/pack_audience.hpp"
#include "pack/pack_touches.hpp"
#include "pack/pack_web.hpp"

namespace kavro::pack {

struct InstallRecord {
  std::string id;
  std::string name;
  std::string declared_prefix;
  std::string bound_prefix;  // a lowercase word, checked on reading
  std::string repository;    // empty when the pack is connected to none
  std::string source_ref;
  std::string commit;
  std::string version;
  std::string installed_at;  // utc_timestamp() when made or refreshed
  std::vector<SchemaObject> objects;
  std::vector<Depend> depends;
  std::optional<Web> web;
  Touches touches;
  bool rewritten = false;  // bound under another prefix than the declared one
  std::optional<std::string> pending_commit;
  std::vector<std::string> pending_paths;
  std::optional<std::string> frontend_commit;
  std::vector<AudienceOverride> audience_override;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

struct UnitRow {
  std::string path;  // a repository path of the module
  friend bool operator==(const UnitRow&, const UnitRow&) = default;
};

// The record held by the bytes of a pack book. Unknown keys are skipped; a
// repeated known key, a wrong type, a missing required key, trailing text and
// a bound prefix that is not a lowercase word ("a pack book has an invalid
// bound prefix") are refused; every error ends with " at line L column C".
[[nodiscard]] std::expected<InstallRecord, std::string> parse_install_record(std::string_view text);
// The same from a parsed document: the last of repeated keys counts, keys are
// judged in byte order and errors carry no position.
[[nodiscard]] std::expected<InstallRecord, std::string> deserialize_install_record(const json::Value& value);

// The pretty text of a pack book, ending with its closing brace. Optional
// members are left out while absent or empty; `web` is null when absent.
[[nodiscard]] std::string render_install_record(const InstallRecord& record);

// The record as the pack tool's replies carry it: the book's members with
// every object's members in byte order (`web` null when absent, optional
// members left out while absent or empty).
[[nodiscard]] json::Value install_record_to_value(const InstallRecord& record);

// Writes the record as the pack book of its id under `module_root`, creating
// `.kavro/packs` as needed. The book is the only copy of its record, so it
// is replaced through a synced temporary file and a rename: a failure leaves
// the previous book whole. Errors: "a pack id is empty" (nothing created) or
// the file system's text. No link below the module root is followed.
[[nodiscard]] std::expected<void, std::string> write_install_record(const std::filesystem::path& module_root,
                                                                    const InstallRecord& record);

// The row held by the bytes of a unit row file: `path` required, other keys
// skipped, errors with their position.
[[nodiscard]] std::expected<UnitRow, std::string> unit_row_from_value(std::string_view text);

}  // namespace kavro::pack
