#pragma once
// The module's pack lock (`system/pack-lock.json`): where every installed
// pack came from and how it is bound, so another copy of the module can
// reinstall the same packs at the same commits. The record, its readers, its
// written form and the order in which pins are kept.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::pack {

struct PackPin {
  std::string name;
  std::string repository;
  std::string commit;
  std::string bound_prefix;
  friend bool operator==(const PackPin&, const PackPin&) = default;
};

struct LockFile {
  std::vector<PackPin> packs;
  friend bool operator==(const LockFile&, const LockFile&) = default;
};

// The lock held by `text`: an object whose only key is `packs`, entries of
// exactly the four keys, each a string (or the positional arrays). The values
// are not checked here. Errors end with " at line L column C".
[[nodiscard]] std::expected<LockFile, std::string> parse_lock_file(std::string_view text);
// The same from a parsed document; errors carry no position.
[[nodiscard]] std::expected<LockFile, std::string> lock_file_from_value(const json::Value& value);

// The written form: two-space indentation, the keys of an entry in
// declaration order, ending with a line feed.
[[nodiscard]] std::string render_lock_file(const LockFile& lock);

// Replaces the lock at `path` (whose folder must exist) through a synced
// temporary file beside it: the lock is the only record of the module's
// pins, so a failure leaves the previous one whole. Errors are the file
// system's text.
[[nodiscard]] std::expected<void, std::string> write_lock_file(const std::filesystem::path& path, const LockFile& lock);

// Drops every pin named like `pin`, appends it and sorts the pins by name in
// byte order (stable), the order the lock is written in.
void record_pack_pin(LockFile& lock, PackPin pin);
// Drops the first pin named `name`; the others keep their order. False when
// there was none.
bool remove_pack_pin(LockFile& lock, std::string_view name);

}  // namespace kavro::pack
