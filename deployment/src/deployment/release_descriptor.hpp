#pragma once
// A module release: the validated manifest bound to the SHA-256 of every
// built output, named by its release id (the lower-case hex SHA-256 of the
// exact descriptor.json bytes). prepare_release checks the output set and
// names the release; read_release_descriptor reads a stored descriptor back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/deployment_errors.hpp"
#include "deployment/module_manifest.hpp"

namespace kavro::deployment {

inline constexpr std::string_view kLegacyReleaseFormat = "kavro.module-release/v1";
inline constexpr std::string_view kReleaseFormat = "kavro.module-release/v2";

// A file and its bytes, by path relative to its root.
struct PayloadFile {
  std::string path;
  std::string bytes;
};

// A validated manifest with the payload files proved against its `schema`
// and `repo` lists (in list order); carried unchanged for the caller.
struct ProvedSpecification {
  ValidatedManifest manifest;
  std::vector<PayloadFile> schema;
  std::vector<PayloadFile> repo;
};

struct ReleaseDescriptor {
  ValidatedManifest specification;
  std::vector<ModulePayload> outputs;  // strictly ascending by path
  std::string release_id;
  friend bool operator==(const ReleaseDescriptor&, const ReleaseDescriptor&) = default;
};

struct PreparedRelease {
  ReleaseDescriptor descriptor;
  ProvedSpecification specification;
  std::vector<PayloadFile> outputs;  // in the order of descriptor.outputs
};

// The most outputs and output bytes a build may give; equality passes.
struct OutputEnvelope {
  std::uint64_t max_outputs = 0;
  std::uint64_t max_bytes = 0;
};

// The envelope of child releases: 4096 outputs, 64 MiB.
inline constexpr OutputEnvelope kChildReleaseEnvelope{4096, 64ull * 1024 * 1024};

// kOutsideEnvelope for too many outputs or bytes (a sum that overflows
// included); kUnboundOutputs for an unsafe, unordered or repeated output path,
// or one that equals or lies beneath (or above) a schema or repo payload path.
[[nodiscard]] std::expected<PreparedRelease, BuildOutputError> prepare_release(ProvedSpecification specification,
                                                                               std::vector<PayloadFile> outputs,
                                                                               OutputEnvelope envelope);

// The exact descriptor.json bytes of a prepared release.
[[nodiscard]] std::expected<std::string, ReleaseDescriptorError> release_descriptor_bytes(
    const PreparedRelease& release);

// The descriptor of `descriptor`'s format, specification and outputs: the
// release id is computed over them.
[[nodiscard]] std::string descriptor_bytes(const ValidatedManifest& specification,
                                           const std::vector<ModulePayload>& outputs);

// Reads a stored descriptor.json strictly. kInvalidJson when it is not one
// JSON object of the three members; kUnsupportedFormat for another format
// tag; kInvalidSpecification when its `specification` member fails the manifest
// checks or is of the other generation than the tag says; kInvalidOutputs
// when the outputs are not sorted, unique, safe, digest-bound and distinct
// from the payload paths. The release id is computed over the canonical bytes.
[[nodiscard]] std::expected<ReleaseDescriptor, ReleaseDescriptorError> read_release_descriptor(std::string_view bytes);

}  // namespace kavro::deployment
