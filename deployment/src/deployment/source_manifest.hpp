#pragma once
// The module source manifest a materializer reports for a module it found:
// identity, source, kernel contract, declared dependency identities,
// readiness and payloads, but no parent and no dependency releases. The
// placement joins those (SourceResolution) and gets the validated
// current-form manifest a release is built from.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/manifest_error.hpp"
#include "deployment/module_manifest.hpp"

namespace kavro::deployment {

inline constexpr std::string_view kSourceManifestFormat = "kavro.module-source-manifest/v5";

struct ModuleSourceManifest {
  std::string format;
  std::string identity;
  ModuleSource source;
  KernelContractRequirement kernel_contract;
  std::vector<std::string> dependencies;
  std::vector<std::string> readiness;
  std::vector<ModulePayload> schema;
  std::vector<ModulePayload> repo;
};

struct SourceResolution {
  std::string parent;
  std::vector<ModuleDependency> dependencies;  // one per declared identity, in its order
};

// Strict read of the members alone (exactly these, nothing after the
// value); no value checks.
[[nodiscard]] std::expected<ModuleSourceManifest, ManifestError> parse_source_manifest(std::string_view bytes);

// Compact JSON, members in field order.
[[nodiscard]] std::string serialize_source_manifest(const ModuleSourceManifest& manifest);

// Strict read, format, the manifest checks that concern present fields, the
// declared dependencies, the parent, the resolution against the declaration,
// then the whole current-form manifest.
[[nodiscard]] std::expected<ValidatedManifest, ManifestError> resolve_source_manifest(std::string_view bytes,
                                                                                      SourceResolution resolution);

}  // namespace kavro::deployment
