#pragma once
// Proving that a local directory is the exact source a manifest names, and
// reading payload files from that exact source only: from the named commit
// through git for a checkout (never from its working tree), or from disk for
// an exported snapshot that carries the stamp ".kavro-source.json".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/deployment_errors.hpp"
#include "deployment/module_manifest.hpp"
#include "deployment/release_descriptor.hpp"

namespace kavro::deployment {

inline constexpr std::string_view kSourceStampName = ".kavro-source.json";

struct SourceBinding {
  enum class Place : std::uint8_t {
    kGit,       // `path` is the canonical git directory; payloads come from the commit
    kExported,  // `path` is the canonical source directory; payloads come from disk
  };
  ModuleSource source;
  Place place;
  std::filesystem::path path;
};

// The stamp of an exported source.
struct SnapshotRecord {
  std::uint64_t schema = 0;
  std::string repository;
  std::string commit;
  bool has_exported_at = false;
};

// Nothing without a stamp (not a regular file, or unexaminable); kind 0 for
// a stamp that cannot be read or is not exactly {schema: 1, repository:
// non-empty, commit: 40 hex digits, exported_at?: any}.
[[nodiscard]] std::expected<std::optional<SnapshotRecord>, SourcePayloadError> read_source_stamp(
    const std::filesystem::path& directory);

// A stamp wins over a checkout: its repository must equal `source.repository`
// (kind 1) and its commit `source.commit` (kind 3). Without a stamp the
// directory must be a git checkout (kind 0) whose remote.origin.url equals
// the repository byte for byte (kind 1) and that holds the commit (kind 3).
[[nodiscard]] std::expected<SourceBinding, SourcePayloadError> exact_source_binding(
    const std::filesystem::path& directory, const ModuleSource& source);

// One payload file below the source root: kind 2 for a limit of the largest
// 64-bit value, kind 4 for an unsafe path, kind 5 when it is not a regular
// file (a link or submodule included), kind 6 when larger than `limit`.
[[nodiscard]] std::expected<std::string, SourcePayloadError> read_source_payload_file(const SourceBinding& binding,
                                                                                      std::string_view path,
                                                                                      std::uint64_t limit);

// Every payload file below the source root, with paths relative to it, in
// git's order or in byte order for an exported tree (its stamp left out).
// Kind 6 past `max_files` or the byte budget, kind 5 for no file at all or
// an entry that is not a regular file.
[[nodiscard]] std::expected<std::vector<PayloadFile>, SourcePayloadError> read_source_payload_tree(
    const SourceBinding& binding, std::uint64_t max_files, std::uint64_t byte_budget);

inline constexpr std::string_view kContractSourceFormat = "kavro.kernel-contract-source/v1";

struct KernelContractSource {
  std::string format;
  std::string identity;
  std::string repository;
  std::string commit;
  std::string root;
  std::string path;
  std::string sha256;
};

// The record itself, or kind kInvalidDeclaration.
[[nodiscard]] std::expected<KernelContractSource, KernelContractSourceError> validate_contract_source(
    KernelContractSource source);

}  // namespace kavro::deployment
