#pragma once
// The module manifest records: the current generation (ModuleManifest,
// format "kavro.module-manifest/v5"), the earlier one (LegacyModuleManifest,
// "kavro.module-manifest/v4", with a `build` list), their parts, and the
// result of reading one. Member order here is the order of the canonical
// JSON form and of the array form.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::deployment {

inline constexpr std::string_view kManifestFormat = "kavro.module-manifest/v5";
inline constexpr std::string_view kLegacyManifestFormat = "kavro.module-manifest/v4";
inline constexpr std::string_view kKernelContractIdentity = "knowledge-corpus-s4";
inline constexpr std::string_view kKernelSchemaFormat = "kavro.kernel-schema/v1";

struct ModuleSource {
  std::string repository;
  std::string commit;
  std::string root;  // empty for the repository's top
  friend bool operator==(const ModuleSource&, const ModuleSource&) = default;
};

struct KernelContractRequirement {
  std::string identity;
  std::string format;
  std::string sha256;
  friend bool operator==(const KernelContractRequirement&, const KernelContractRequirement&) = default;
};

struct ModuleDependency {
  std::string identity;
  std::string release;
  friend bool operator==(const ModuleDependency&, const ModuleDependency&) = default;
};

struct ModulePayload {
  std::string path;
  std::string sha256;
  friend bool operator==(const ModulePayload&, const ModulePayload&) = default;
};

struct ModuleManifest {
  std::string format;
  std::string identity;
  std::string parent;
  ModuleSource source;
  KernelContractRequirement kernel_contract;
  std::vector<ModuleDependency> dependencies;
  std::vector<ModulePayload> schema;
  std::vector<ModulePayload> repo;
  std::vector<std::string> readiness;
  friend bool operator==(const ModuleManifest&, const ModuleManifest&) = default;
};

struct LegacyModuleManifest {
  std::string format;
  std::string identity;
  std::string parent;
  ModuleSource source;
  KernelContractRequirement kernel_contract;
  std::vector<ModuleDependency> dependencies;
  std::vector<ModulePayload> schema;
  std::vector<ModulePayload> repo;
  std::vector<ModulePayload> build;
  std::vector<std::string> readiness;
  friend bool operator==(const LegacyModuleManifest&, const LegacyModuleManifest&) = default;
};

// A manifest as written in a document; the generations are told apart by
// their members alone.
using StoredManifest = std::variant<ModuleManifest, LegacyModuleManifest>;

struct ValidatedManifest {
  ModuleManifest manifest;                     // always the current form
  std::optional<LegacyModuleManifest> legacy;  // the document as read, when it was legacy
  friend bool operator==(const ValidatedManifest&, const ValidatedManifest&) = default;
};

// 64 lower-case hexadecimal characters naming one module release.
struct ReleaseId {
  std::string text;
  friend bool operator==(const ReleaseId&, const ReleaseId&) = default;
};

// descriptor.json as stored; the release id is the SHA-256 of its canonical
// bytes and is not part of it.
struct StoredReleaseDescriptor {
  std::string format;
  StoredManifest specification;
  std::vector<ModulePayload> outputs;
};

}  // namespace kavro::deployment
