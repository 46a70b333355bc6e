#pragma once
// How many bytes a module's repository holds per projection class, and the
// stored canonical storage cap as the database answers it. The write check
// and the module storage report both use these.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "repo/projection_class.hpp"

namespace kavro::repo {

struct StorageCount {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

struct StorageChild;

struct StorageTotals {
  std::vector<StorageChild> children;     // sorted by name, byte order
  std::array<StorageCount, 6> classes{};  // indexed by ProjectionClass
  std::uint64_t symlinks = 0;
  std::uint64_t other = 0;
  bool depth_bound_hit = false;

  [[nodiscard]] const StorageCount& of(ProjectionClass c) const { return classes[static_cast<std::size_t>(c)]; }
};

struct StorageChild {
  std::string name;
  StorageTotals totals;
  bool declared = false;  // check_module_layout said kDeclared
};

// Directories deeper than this many segments are not descended; it keeps
// the recursion bounded.
inline constexpr std::size_t kStorageWalkDepthBound = 1024;

// Counts every regular file under `module_dir` by class. No link is followed,
// on the way to `module_dir` or inside it; child modules (modules/NAME,
// system/modules/NAME) are walked on their own. Counters saturate. The first
// I/O error ends the walk ("read {dir}: {error}", "stat {entry}: {error}").
[[nodiscard]] std::expected<StorageTotals, std::string> walk_module_storage(const std::filesystem::path& module_dir);

struct CapReading {
  enum class Kind { kAbsent, kBytes, kNotAByteCount };
  Kind kind = Kind::kAbsent;
  std::uint64_t bytes = 0;
};

// The `canonical_bytes` member of an object (or of the one object of an
// array): missing or null is absent; a non-negative integer, or a string of
// decimal digits with one optional '+', is a byte count; anything else is not.
[[nodiscard]] CapReading read_canonical_bytes(const json::Value& value);

}  // namespace kavro::repo
