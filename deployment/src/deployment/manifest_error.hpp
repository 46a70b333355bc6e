#pragma once
// ManifestError: why a module manifest or a release id was refused. Each kind
// has a fixed text; the JSON kind adds the strict reader's message.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::deployment {

enum class ManifestErrc : std::uint8_t {
  kUnsupportedManifestFormat,
  kUnsupportedSourceFormat,
  kInvalidIdentity,
  kInvalidParent,
  kInexactRepository,
  kInexactCommit,
  kUnsafeSourceRoot,
  kUnboundSchemaPayloads,
  kUnboundRepoPayloads,
  kUnboundBuildPayloads,
  kOverlappingPayloadPaths,
  kInvalidDependencies,
  kUnsupportedKernelContract,
  kDependencyMismatch,
  kInvalidReadiness,
  kInvalidReleaseId,
  kInvalidManifestJson,
};

struct ManifestError {
  ManifestErrc code;
  std::string json_message;  // only for kInvalidManifestJson

  // The kind's fixed text; for kInvalidManifestJson the prefix
  // "module manifest is not valid strict JSON: " and the reader's message.
  [[nodiscard]] std::string text() const;
};

// The kind's name, e.g. "InvalidReadiness" (diagnostics and logs).
[[nodiscard]] std::string_view manifest_errc_name(ManifestErrc code);

}  // namespace kavro::deployment
