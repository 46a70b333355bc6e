#pragma once
// What the repositories of a module's pinned packs offer now, against the
// commits and versions the pack lock holds. Reads the lock, clones into
// private temporary directories, writes nothing in the module.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_restore.hpp"

namespace kavro::pack {

inline constexpr std::string_view kNewestNote = "This changes nothing. update moves the lock.";

struct PackNewestStatus {
  std::string name;
  std::string repository;
  std::string bound_prefix;
  std::string locked_commit;
  std::string locked_version;
  std::string newest_commit;
  std::string newest_version;
  std::optional<std::string> error;  // the first failed step of this pin
  bool behind = false;
  friend bool operator==(const PackNewestStatus&, const PackNewestStatus&) = default;
};

struct PackNewestReport {
  std::vector<PackNewestStatus> packs;  // by name, stable
  std::string note{kNewestNote};
};

// One status per pin; a problem with a pin lands in its `error`. The call
// fails only when the lock cannot be read. Each pin is judged on its own, so
// a pin the lock rules would refuse (a bad address, say) is reported, not
// fatal to the rest.
[[nodiscard]] std::expected<PackNewestReport, std::string> check_newest_pack_versions(
    const std::filesystem::path& module_root);

}  // namespace kavro::pack
