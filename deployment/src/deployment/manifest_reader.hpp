#pragma once
// Reading, checking and writing module manifests. Reading is strict (one
// JSON value, no unknown, missing or repeated members, only white space
// after it), accepts both generations and upgrades a legacy document; the
// checks run in a fixed order and the first broken rule is the error. The
// canonical writer gives the bytes that release ids are computed over.

#include <expected>
#include <string>
#include <string_view>

#include "deployment/manifest_error.hpp"
#include "deployment/module_manifest.hpp"

namespace kavro::deployment {

// kInvalidManifestJson for a syntax fault (with " at line L column C"), for
// trailing characters, or, without a position, "data did not match any
// variant of untagged enum StoredManifest" when the shape fits neither
// generation; otherwise the first failed rule of the upgrade and the checks.
[[nodiscard]] std::expected<ValidatedManifest, ManifestError> parse_module_manifest(std::string_view bytes);

// The ordered checks on a current-form manifest; never kInvalidManifestJson.
[[nodiscard]] std::expected<void, ManifestError> validate_s4_manifest(const ModuleManifest& manifest);

// kInvalidReleaseId unless `text` is a digest text.
[[nodiscard]] std::expected<ReleaseId, ManifestError> parse_release_id(std::string text);

// Appends the canonical compact bytes of `descriptor` to `out`.
void serialize_stored_release_descriptor(const StoredReleaseDescriptor& descriptor, std::string& out);

// The canonical compact bytes of one manifest of either generation.
[[nodiscard]] std::string canonical_manifest_bytes(const StoredManifest& manifest);

}  // namespace kavro::deployment
