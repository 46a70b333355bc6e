/*
 * Reads, edits and writes the list of pack pins in a lock file. JSON text and an already parsed
 * value go through the same record readers, which build a LockFile or report a fault that is
 * returned as a string. The edit functions change only the LockFile in memory, so a caller must
 * pass it to write_lock_file for the change to reach disk.
 */
#include "pack/lock_file.hpp"

#include <algorithm>

#include "fs/atomic_file_write.hpp"
#include "json/pretty_writer.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

// The field index is the position in kShape and also picks the slot in texts, so both lists must
// keep one order: field 2 is commit and lands in out.commit.
Read<PackPin> read_pack_pin(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{
      "struct PackPin", {{"name"}, {"repository"}, {"commit"}, {"bound_prefix"}}, true, false};
  PackPin out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) -> Read<void> {
    auto text = detail::read_string(v);
    if (!text) return std::unexpected(std::move(text.error()));
    std::string* const texts[] = {&out.name, &out.repository, &out.commit, &out.bound_prefix};
    *texts[field] = std::move(*text);
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Read<LockFile> read_lock(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{"struct LockFile", {{"packs"}}, true, false};
  LockFile out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t, const json::Value& v) -> Read<void> {
    auto pins = detail::read_list<PackPin>(v, [&](const json::Value& item) { return read_pack_pin(item, form); });
    if (!pins) return std::unexpected(std::move(pins.error()));
    out.packs = std::move(*pins);
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace

std::expected<LockFile, std::string> parse_lock_file(std::string_view text) {
  // Repeated members stay in the tree, so the record reader is the one that meets them.
  auto tree = json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!tree) return std::unexpected(tree.error().text());
  auto lock = read_lock(*tree, RecordForm::kText);
  // The fault is worded for the same form the tree was read under.
  if (!lock) return std::unexpected(lock.error().text(RecordForm::kText));
  return std::move(*lock);
}

std::expected<LockFile, std::string> lock_file_from_value(const json::Value& value) {
  auto lock = read_lock(value, RecordForm::kDocument);
  if (!lock) return std::unexpected(lock.error().text(RecordForm::kDocument));
  return std::move(*lock);
}

std::string render_lock_file(const LockFile& lock) {
  std::vector<json::Value> pins;
  pins.reserve(lock.packs.size());
  for (const auto& pin : lock.packs) {
    json::Value v = json::Value::object({});
    detail::add_member(v, "name", json::Value::string(pin.name));
    detail::add_member(v, "repository", json::Value::string(pin.repository));
    detail::add_member(v, "commit", json::Value::string(pin.commit));
    detail::add_member(v, "bound_prefix", json::Value::string(pin.bound_prefix));
    pins.push_back(std::move(v));
  }
  json::Value top = json::Value::object({});
  detail::add_member(top, "packs", json::Value::array(std::move(pins)));
  return json::write_pretty(top) + "\n";
}

std::expected<void, std::string> write_lock_file(const std::filesystem::path& path, const LockFile& lock) {
  auto written = fs::write_file_atomic(path.parent_path(), ".pack-lock-", path, render_lock_file(lock));
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

// Leaves exactly one pin for the name, in name order: recording b into a, c gives a, b, c, and
// recording c again replaces the old c. The erase must come before the move, since its test reads
// pin.name.
void record_pack_pin(LockFile& lock, PackPin pin) {
  std::erase_if(lock.packs, [&](const PackPin& p) { return p.name == pin.name; });
  lock.packs.push_back(std::move(pin));
  std::ranges::stable_sort(lock.packs, [](const PackPin& a, const PackPin& b) { return a.name < b.name; });
}

// Returns false and leaves the lock unchanged when no pin has the name. It takes out one pin, and
// the rest keep their order.
bool remove_pack_pin(LockFile& lock, std::string_view name) {
  const auto it = std::ranges::find(lock.packs, name, &PackPin::name);
  if (it == lock.packs.end()) return false;
  lock.packs.erase(it);
  return true;
}

}  // namespace kavro::pack
