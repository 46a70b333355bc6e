/*
 * Converts the pack lock between JSON text and records, and keeps the list of pins in memory. Both
 * parsing entry points run the same read_lock, which hands each entry to read_pack_pin. Rendering
 * builds a JSON tree by hand, so a new pin field must be added to the reader's shape, its target
 * array and the renderer alike. The two pin functions change only the given LockFile, and nothing
 * reaches the disk until write_lock_file is called.
 */
#include "pack/lock_file.hpp"

#include <algorithm>

#include "fs/atomic_file_write.hpp"
#include "json/pretty_writer.hpp"
#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

Read<PackPin> read_pack_pin(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{
      "struct PackPin", {{"name"}, {"repository"}, {"commit"}, {"bound_prefix"}}, true, false};
  PackPin out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    // The field index follows the order of names in `kShape`, so this array must list its targets
    // in that same order. Index 2, for example, is `commit` in both.
    std::string* const texts[] = {&out.name, &out.repository, &out.commit, &out.bound_prefix};
    return detail::assign(detail::read_string(v), *texts[field]);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Read<LockFile> read_lock(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{"struct LockFile", {{"packs"}}, true, false};
  LockFile out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t, const json::Value& v) {
    // The callback ignores the field index because the shape has a single field. `form` is handed
    // down so that entries are read under the same form as the object around them.
    return detail::assign(
        detail::read_list<PackPin>(v, [&](const json::Value& item) { return read_pack_pin(item, form); }), out.packs);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace

std::expected<LockFile, std::string> parse_lock_file(std::string_view text) {
  return detail::record_from_text(text, read_lock);
}

std::expected<LockFile, std::string> lock_file_from_value(const json::Value& value) {
  return detail::record_from_document(value, read_lock);
}

std::string render_lock_file(const LockFile& lock) {
  json::Value top = json::Value::object({});
  detail::add_member(top, "packs", detail::array_of(lock.packs, [](const PackPin& pin) {
                       return detail::text_object({{"name", pin.name},
                                                   {"repository", pin.repository},
                                                   {"commit", pin.commit},
                                                   {"bound_prefix", pin.bound_prefix}});
                     }));
  return json::write_pretty(top) + "\n";
}

std::expected<void, std::string> write_lock_file(const std::filesystem::path& path, const LockFile& lock) {
  // The temporary file goes into the lock's own folder, so the final replacement does not have to
  // cross file systems.
  auto written = fs::write_file_atomic(path.parent_path(), ".pack-lock-", path, render_lock_file(lock));
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

void record_pack_pin(LockFile& lock, PackPin pin) {
  // Erasing first makes this an update as well as an insert, and it also clears duplicates that a
  // parsed lock may hold. `pin` is moved from only afterwards, since the comparison reads its
  // name.
  std::erase_if(lock.packs, [&](const PackPin& p) { return p.name == pin.name; });
  lock.packs.push_back(std::move(pin));
  std::ranges::stable_sort(lock.packs, [](const PackPin& a, const PackPin& b) { return a.name < b.name; });
}

bool remove_pack_pin(LockFile& lock, std::string_view name) {
  // A linear search, because a parsed lock keeps the order of its text and need not be sorted.
  // Unlike record_pack_pin, this leaves later pins of the same name in place.
  const auto it = std::ranges::find(lock.packs, name, &PackPin::name);
  if (it == lock.packs.end()) return false;
  lock.packs.erase(it);
  return true;
}

}  // namespace kavro::pack
