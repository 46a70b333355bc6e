/*
 * Checks, creates and switches the release directories below a local root. The calls that advance
 * or check a root take the placement lock first, then prove the root, read the active binding and
 * only then touch generations; observe_active reads under a lock its caller holds. A generation is
 * written or accepted by ensure_generation and proved against a descriptor by verify_generation.
 * The binding is replaced last, so a failure before that step leaves the former release active.
 */
#include "deployment/generations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "deployment/generation_writer.hpp"
#include "deployment/private_files.hpp"
#include "fs/dir_fd.hpp"
#include "text/utf8.hpp"

namespace kavro::deployment {
namespace {

// Only reads and parses the stored descriptor, up to the per-file limit; whether the outputs match
// it is left to verify_generation.
std::expected<ReleaseDescriptor, DeploymentError> read_generation_descriptor(const std::filesystem::path& dir,
                                                                             const GenerationLimits& limits) {
  auto bytes = read_private_file(dir / "descriptor.json", limits.max_file_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto stored = read_release_descriptor(*bytes);
  if (!stored) return std::unexpected(DeploymentError::descriptor(stored.error()));
  return std::move(*stored);
}

// The relative paths of every file below the generation, each directory
// private and each file private by bits and links.
std::expected<std::set<std::string>, DeploymentError> walk_generation(const std::filesystem::path& top) {
  std::set<std::string> files;
  // Work list of directories still to visit, as relative paths. The empty string stands for the
  // top itself and is handled apart, so that its children get no leading solidus and compare equal
  // to descriptor paths.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    const auto path = rel.empty() ? top : top / rel;
    if (auto c = check_private_directory(path); !c) return std::unexpected(c.error());
    auto dir = fs::open_path_nofollow(path);
    if (!dir) return deployment_io_failure(dir.error().error);
    auto names = fs::list_names(*dir);
    if (!names) return deployment_io_failure(names.error().error);
    for (const auto& name : *names) {
      auto st = fs::status_at(*dir, name);
      if (!st) return deployment_io_failure(st.error());
      if (!st->has_value()) continue;  // gone since listed: the set comparison reports it
      std::string shown = text::to_utf8_lossy(name);
      std::replace(shown.begin(), shown.end(), '\\', '/');
      std::string child = rel.empty() ? std::move(shown) : rel + "/" + shown;
      const struct stat& s = **st;
      if (S_ISDIR(s.st_mode)) {
        pending.push_back(std::move(child));
      } else if (S_ISREG(s.st_mode) && s.st_nlink == 1 && (s.st_mode & 0777) == 0600) {
        files.insert(std::move(child));
      } else {
        return deployment_refusal("local generation contains a non-private filesystem entry");
      }
    }
  }
  return files;
}

bool same_module(const ModuleManifest& a, const ModuleManifest& b) {
  return a.identity == b.identity && a.parent == b.parent && a.readiness == b.readiness;
}

}  // namespace

// Goes through the listed outputs first and walks the directory after, so a missing or altered
// output fails at its own read and the walk is left to find whatever the descriptor does not list.
std::expected<void, DeploymentError> verify_generation(const std::filesystem::path& root,
                                                       const ReleaseDescriptor& release,
                                                       const GenerationLimits& limits) {
  const auto dir = generation_dir(root, release.release_id);
  if (auto c = check_private_directory(dir); !c) return c;
  std::set<std::string> expected{"descriptor.json"};
  std::uint64_t total = 0;
  for (const auto& output : release.outputs) {
    if (!is_safe_relative_path(output.path)) return deployment_refusal("unsafe descriptor output path");
    // descriptor.json is already in the set and counts towards the limit: with max_files at 3, two
    // outputs pass and a third makes the size 4 and is refused. A path listed twice fails the
    // insert and gets the same refusal.
    if (!expected.insert(output.path).second || expected.size() > limits.max_files) {
      return deployment_refusal("local generation exceeds its exact file-count limit");
    }
    auto bytes = read_private_file(dir / output.path, limits.max_file_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    // Tested by subtraction because the sum itself could wrap round to a small number and then
    // pass the total limit below.
    if (bytes->size() > UINT64_MAX - total) return deployment_refusal("local generation byte count overflow");
    total += bytes->size();
    if (total > limits.max_total_bytes || crypto::sha256_hex(*bytes) != output.sha256) {
      return deployment_refusal("local generation output differs from its descriptor");
    }
  }
  auto walked = walk_generation(dir);
  if (!walked) return std::unexpected(walked.error());
  // Set equality catches both directions: a file nobody listed, and a listed one that is no longer
  // there when the walk runs.
  if (*walked != expected) return deployment_refusal("local generation has missing or extra files");
  return {};
}

std::expected<void, DeploymentError> ensure_generation(const std::filesystem::path& root,
                                                       const PreparedRelease& release, const GenerationLimits& limits) {
  const auto dir = generation_dir(root, release.descriptor.release_id);
  struct stat st {};
  // Any stat failure leads to the writer, not just a missing entry. That is harmless to existing
  // data, because the writer refuses an occupied name itself and its rename does not replace.
  if (::stat(dir.c_str(), &st) != 0) return write_release_generation(dir, release);
  auto stored = read_generation_descriptor(dir, limits);
  if (!stored) return std::unexpected(stored.error());
  // The id alone names the directory, so the whole stored descriptor is compared before its
  // outputs are checked.
  if (!(*stored == release.descriptor))
    return deployment_refusal("existing local generation has different descriptor bytes");
  return verify_generation(root, *stored, limits);
}

std::expected<ActiveObservation, DeploymentError> observe_active(const LocalS1Target& target) {
  auto binding = read_active_binding(target.root, target.boundary);
  if (!binding) return std::unexpected(binding.error());
  if (!binding->has_value()) return ActiveAbsent{};
  auto stored = read_generation_descriptor(generation_dir(target.root, (*binding)->release_id), target.limits);
  if (!stored) return std::unexpected(stored.error());
  // The id is derived from the descriptor, so one stored under another
  // release's directory fails here.
  if (auto v = verify_generation(target.root, *stored, target.limits); !v) return std::unexpected(v.error());
  // Copied out before the descriptor is moved into the result, since reading it after the move
  // would give an unspecified list. These are the names in the stored manifest; no readiness check
  // runs here.
  auto readiness = stored->specification.manifest.readiness;
  return ActivePresent{std::move(*stored), std::move(readiness)};
}

std::optional<ReleaseDescriptor> matching_observation(const ActiveObservation& observation,
                                                      const ReleaseDescriptor& release) {
  const auto* present = std::get_if<ActivePresent>(&observation);
  if (present == nullptr) return std::nullopt;
  if (!same_module(present->descriptor.specification.manifest, release.specification.manifest)) return std::nullopt;
  // Returns a copy of the observed descriptor, not of the release passed in, so its release id may
  // differ from the caller's.
  return present->descriptor;
}

std::expected<AdvanceOutcome, DeploymentError> advance_local_target(const std::filesystem::path& root,
                                                                    const PreparedRelease& release,
                                                                    const GenerationLimits& limits) {
  // Taken before anything is read and kept to the end of the call, so that another holder cannot
  // replace the binding between the read and the write below.
  auto lock = open_placement_lock(root / "placement.lock");
  if (!lock) return std::unexpected(lock.error());
  // The boundary comes from the root's own file here, whereas check_active_release is given one by
  // its caller.
  auto bytes = read_private_file(root / "boundary.json", kMetadataReadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto boundary = parse_boundary(*bytes);
  if (!boundary) return std::unexpected(boundary.error());
  if (boundary->schema != 1) return deployment_refusal("invalid local S1 boundary");
  if (auto v = verify_local_root(root, *boundary); !v) return std::unexpected(v.error());
  const auto& manifest = release.descriptor.specification.manifest;
  if (manifest.identity != boundary->module_id || manifest.parent != boundary->parent) {
    return deployment_refusal("release differs from the storage-derived boundary");
  }
  auto binding = read_active_binding(root, *boundary);
  if (!binding) return std::unexpected(binding.error());
  if (!binding->has_value()) return deployment_refusal("advance requires a placed local S1 root");
  const ActiveBinding& current = **binding;
  const std::string& target_id = release.descriptor.release_id;
  // Repeating an advance writes nothing and leaves the generation number alone, but the files are
  // still proved, so damage to the active release is reported instead of passing as unchanged.
  if (current.release_id == target_id) {
    if (auto v = verify_generation(root, release.descriptor, limits); !v) return std::unexpected(v.error());
    return AdvanceUnchanged{target_id, current.generation};
  }
  if (auto e = ensure_generation(root, release, limits); !e) return std::unexpected(e.error());
  // ensure_generation returns without rereading when it has just written the files, so this pass
  // proves the bytes on disk before active.json names them.
  if (auto v = verify_generation(root, release.descriptor, limits); !v) return std::unexpected(v.error());
  // Module, incarnation and stage carry over; only the release and the counter change. From
  // generation 4 the new binding says 5, and the outcome reports 5 with the former release id as
  // the prior one.
  ActiveBinding next{1, current.module_id, current.incarnation, current.stage, current.generation + 1, target_id};
  if (auto w = write_active_binding(root, next); !w) return std::unexpected(w.error());
  return AdvanceAdvanced{target_id, current.release_id, next.generation};
}

std::expected<ActiveReleaseCheck, DeploymentError> check_active_release(const LocalS1Target& target,
                                                                        const ReleaseDescriptor& release) {
  auto lock = open_placement_lock(target.root / "placement.lock");
  if (!lock) return std::unexpected(lock.error());
  if (auto v = verify_local_root(target.root, target.boundary); !v) return std::unexpected(v.error());
  auto binding = read_active_binding(target.root, target.boundary);
  if (!binding) return std::unexpected(binding.error());
  if (!binding->has_value()) return deployment_refusal("local S1 placement is absent");
  if ((*binding)->release_id != release.release_id) {
    return deployment_refusal("local S1 active release differs from the prepared release");
  }
  if (auto v = verify_generation(target.root, release, target.limits); !v) return std::unexpected(v.error());
  // The lock moves into the result, so the check stays true for as long as the caller keeps that
  // value. On the refusals above it is released on return.
  return ActiveReleaseCheck{std::move(**binding), release.release_id, std::move(*lock)};
}

}  // namespace kavro::deployment
