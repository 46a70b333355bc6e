/*
 * Measures a module tree by recursive descent and parses a stored byte cap out of JSON.
 * walk_module_storage opens the root and hands it to walk_open, which gives each module fresh
 * totals and lets visit fill them. visit recurses into ordinary directories with the same totals,
 * but goes back through walk_open for a child module, so a child's bytes appear under children and
 * not in the parent's classes. An error at any depth discards the totals gathered so far.
 * read_canonical_bytes is independent of the walk.
 */
#include "repo/module_storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"
#include "repo/module_layout.hpp"
#include "text/utf8.hpp"

namespace kavro::repo {
namespace {

namespace stdfs = std::filesystem;

void add(std::uint64_t& counter, std::uint64_t amount) {
  // Compares against the room left, because counter + amount could already have wrapped. With 2
  // left and an amount of 5, the counter stops at the maximum.
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

// modules/NAME or system/modules/NAME: a child module's own tree.
bool is_child_module(std::string_view rel) {
  // Exactly one non-empty segment must follow the prefix: "modules/a" matches, while "modules",
  // "modules/" and "modules/a/b" do not.
  auto name_after = [&](std::string_view prefix) {
    if (!rel.starts_with(prefix)) return false;
    const auto name = rel.substr(prefix.size());
    return !name.empty() && name.find('/') == std::string_view::npos;
  };
  return name_after("modules/") || name_after("system/modules/");
}

// Declared ahead because visit and walk_open call each other.
std::expected<StorageTotals, std::string> walk_open(const fs::DirFd& root, const stdfs::path& module_dir);

// Every step goes through the directory's handle, so a link swapped in
// during the walk is met as a link, never followed.
std::expected<void, std::string> visit(const fs::DirFd& dir, const std::string& rel, const stdfs::path& module_dir,
                                       StorageTotals& totals) {
  const auto here = rel.empty() ? module_dir : module_dir / rel;
  auto names = fs::list_names(dir);
  if (!names) return std::unexpected(fmt::format("read {}: {}", here.string(), names.error().error.text()));
  for (const auto& name : *names) {
    auto status = fs::status_at(dir, name);
    if (!status) return std::unexpected(fmt::format("stat {}: {}", (here / name).string(), status.error().text()));
    if (!status->has_value()) continue;  // removed since the listing: nothing to count
    const mode_t mode = (*status)->st_mode;
    if (S_ISLNK(mode)) {
      add(totals.symlinks, 1);
      continue;
    }
    // Comes after the link branch, so a link with such a name is merely counted, while any other
    // entry with one ends the walk.
    if (!text::is_valid_utf8(name)) return std::unexpected(std::string("module path is not utf-8"));
    const auto child_rel = rel.empty() ? name : fmt::format("{}/{}", rel, name);
    if (S_ISREG(mode)) {
      // The class number is the array index, so a new ProjectionClass value needs a larger
      // StorageTotals::classes.
      auto& count = totals.classes[static_cast<std::size_t>(projection_exclusion(child_rel))];
      add(count.bytes, static_cast<std::uint64_t>((*status)->st_size));
      add(count.files, 1);
    } else if (S_ISDIR(mode)) {
      const bool child_module = is_child_module(child_rel);
      const auto segments = static_cast<std::size_t>(std::count(child_rel.begin(), child_rel.end(), '/')) + 1;
      // "a/b/c" has two slashes and so three segments. A directory with 1023 segments is still
      // opened; one with 1024 is skipped and only sets the flag, which tells the caller that the
      // totals are incomplete.
      if (!child_module && segments >= kStorageWalkDepthBound) {
        totals.depth_bound_hit = true;
        continue;
      }
      auto inner = fs::open_directory_at(dir, name);
      if (!inner) {
        return std::unexpected(fmt::format("read {}: {}", (module_dir / child_rel).string(), inner.error().text()));
      }
      if (child_module) {
        const auto child_dir = module_dir / child_rel;
        // The child starts with an empty relative path, so its files are classed by their place in
        // the child, not as paths under modules/.
        auto child = walk_open(*inner, child_dir);
        if (!child) return std::unexpected(std::move(child.error()));
        // An undeclared child is listed with its totals too; only its flag differs.
        totals.children.push_back(
            {name, std::move(*child), check_module_layout(child_dir).kind == LayoutCheck::Kind::kDeclared});
        continue;
      }
      if (auto walked = visit(*inner, child_rel, module_dir, totals); !walked) return walked;
    } else {
      add(totals.other, 1);
    }
  }
  return {};
}

std::expected<StorageTotals, std::string> walk_open(const fs::DirFd& root, const stdfs::path& module_dir) {
  StorageTotals totals;
  if (auto walked = visit(root, "", module_dir, totals); !walked) return std::unexpected(std::move(walked.error()));
  // modules/a and system/modules/a both carry the name "a"; the stable sort keeps such a pair in
  // the order they were met.
  std::stable_sort(totals.children.begin(), totals.children.end(),
                   [](const StorageChild& a, const StorageChild& b) { return a.name < b.name; });
  return totals;
}

}  // namespace

std::expected<StorageTotals, std::string> walk_module_storage(const std::filesystem::path& module_dir) {
  auto root = fs::open_path_nofollow(module_dir);
  if (!root) return std::unexpected(fmt::format("read {}: {}", module_dir.string(), root.error().error.text()));
  return walk_open(*root, module_dir);
}

CapReading read_canonical_bytes(const json::Value& value) {
  const CapReading not_a_count{CapReading::Kind::kNotAByteCount, 0};
  const json::Value* object = &value;
  if (value.is_array()) {
    // An empty array is not taken as absent: anything but exactly one item gives kNotAByteCount.
    if (value.items().size() != 1) return not_a_count;
    object = &value.items().front();
  }
  if (!object->is_object()) return not_a_count;
  const auto* member = object->find("canonical_bytes");
  if (member == nullptr || member->is_null()) return {};
  std::string_view digits;
  if (member->is_number()) {
    // The literal as written: a sign, fraction or exponent is not a count.
    digits = member->number_text();
  } else if (member->is_string()) {
    digits = member->as_string();
    // Only one sign is dropped: "+42" reads as 42, while "+" leaves no digits and "++42" leaves a
    // sign, and both are refused below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
  } else {
    return not_a_count;
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return not_a_count;
  }
  std::uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  // The digits are known to be good here, so what remains is overflow: 18446744073709551616, one
  // past the 64-bit maximum, is refused rather than clamped.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return not_a_count;
  return {CapReading::Kind::kBytes, bytes};
}

}  // namespace kavro::repo
