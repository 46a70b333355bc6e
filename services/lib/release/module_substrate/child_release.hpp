#pragma once
// A child's release, prepared before its registry row is reserved: the
// release source it comes from, the kernel contract proved at that source's
// exact commit, the manifest written for the child (which carries none of
// its own) with every payload proved against it, and the release published
// once as the child's generation directory. Files and git only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/module_manifest.hpp"
#include "deployment/release_descriptor.hpp"
#include "error/lib_error.hpp"
#include "module/module_id.hpp"

namespace kavro::module_substrate {

// Stands in for a source that no real repository gave; never placed from.
inline constexpr std::string_view kFabricatedSourceRepository = "https://fabricated.invalid/none";

inline constexpr std::string_view kStampedReleaseRoot = "repo/modules/core";
inline constexpr std::string_view kKernelContractRoot = "repo/modules/core/system/database";
inline constexpr std::string_view kKernelContractFile = "kernel-contract.json";
inline constexpr std::uint64_t kKernelContractLimit = 1024 * 1024;
inline constexpr std::size_t kChildPayloadEntries = 65'544;
inline constexpr std::uint64_t kChildPayloadBytes = 33ull * 1024 * 1024;

// The stamp's repository and commit (root "repo/modules/core"), else the
// served source file's three strings. Db "child engine source: {}", "child
// release source unavailable `{}`: {}", "child release source is invalid
// `{}`: {}", "child release source must not be fabricated".
[[nodiscard]] std::expected<deployment::ModuleSource, error::LibError> read_child_release_source(
    const std::filesystem::path& source_repository, const std::filesystem::path& served_source_file);

// The kernel contract at the source's exact commit must be `declared`, byte
// for byte, and pass the kernel contract check. Db "child kernel ..." and
// "bare submodule kernel ..." texts.
[[nodiscard]] std::expected<deployment::KernelContractRequirement, error::LibError> prepare_bare_submodule_kernel(
    std::string_view declared, const deployment::ModuleSource& source, const std::filesystem::path& source_repository);

// Package files ascending by path; outputs go into the release beside them.
// Db "bare submodule manifest invalid: {}", "bare submodule prepare failed:
// {}", "child release build failed: {}".
[[nodiscard]] std::expected<deployment::PreparedRelease, error::LibError> prepare_bare_submodule_release(
    const deployment::KernelContractRequirement& kernel, const module::ModuleId& child, const module::ModuleId& parent,
    const deployment::ModuleSource& source, std::vector<deployment::PayloadFile> outputs,
    const std::map<std::string, std::string>& package_files);

// Publishes the release as `<generations root>/<child>`, never over anything
// there, and never while a prior staging ".<child>.staging" remains.
// LibError::GenerationPublicationUnconfirmed when only the final sync failed.
[[nodiscard]] std::expected<void, error::LibError> open_child_generation(const std::filesystem::path& generations_root,
                                                                         const module::ModuleId& child,
                                                                         const deployment::PreparedRelease& release);

// The generation directory of a child: the root made absolute against the
// working directory, then the child id.
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> child_generation_dir(
    const std::filesystem::path& generations_root, const module::ModuleId& child);

}  // namespace kavro::module_substrate
