/*
 * Turns each ManifestErrc into words in two independent ways: a sentence for the person whose
 * manifest was refused, and a short stable name for diagnostics. Both are plain switches over the
 * same enumerators and share no state, so a new kind needs a case in each of them. The sentences
 * state the rule that was broken rather than the offending value, because the error carries no
 * path, index or field content.
 */
#include "deployment/manifest_error.hpp"

namespace kavro::deployment {

// Builds a new string on each call. Only the JSON kind reads json_message; for the other kinds a
// message stored there would be dropped without notice.
std::string ManifestError::text() const {
  switch (code) {
    case ManifestErrc::kUnsupportedManifestFormat:
      return "unsupported module manifest format";
    case ManifestErrc::kUnsupportedSourceFormat:
      return "unsupported module source manifest format";
    case ManifestErrc::kInvalidIdentity:
      return "module identity is invalid";
    case ManifestErrc::kInvalidParent:
      return "parent module address is invalid";
    case ManifestErrc::kInexactRepository:
      return "source repository is not an exact remote repository identity";
    case ManifestErrc::kInexactCommit:
      return "source commit is not a full lowercase Git object id";
    case ManifestErrc::kUnsafeSourceRoot:
      return "source module root must be a safe relative path";
    case ManifestErrc::kUnboundSchemaPayloads:
      return "schema payloads must be sorted, unique, safe, and SHA-256 bound";
    case ManifestErrc::kUnboundRepoPayloads:
      return "repo payloads must be sorted, unique, safe, and SHA-256 bound";
    case ManifestErrc::kUnboundBuildPayloads:
      return "build payloads must be sorted, unique, safe, and SHA-256 bound";
    case ManifestErrc::kOverlappingPayloadPaths:
      return "source payload paths must be component-distinct across roles";
    case ManifestErrc::kInvalidDependencies:
      return "dependencies must be sorted, unique, exact, and cannot name this module";
    case ManifestErrc::kUnsupportedKernelContract:
      return "kernel contract requirement must name one exact supported S4 contract";
    case ManifestErrc::kDependencyMismatch:
      return "resolved dependencies do not exactly match the source declaration";
    case ManifestErrc::kInvalidReadiness:
      return "readiness must contain at least one sorted, unique logical name";
    case ManifestErrc::kInvalidReleaseId:
      return "release id must be exactly 64 lowercase hexadecimal characters";
    case ManifestErrc::kInvalidManifestJson:
      // The reader's message is appended unchanged, so a shape mismatch and a syntax fault share
      // this prefix and differ only in what follows it.
      return "module manifest is not valid strict JSON: " + json_message;
  }
  // Reached only when `code` holds a value outside the enumerators, such as a cast from 200. The
  // switch has no default, which lets a compiler with switch warnings on point out a newly added
  // kind that has no case here.
  return "module manifest is invalid";
}

// The view refers to string literals, so it stays valid for the whole run and needs no copy. The
// name is the enumerator without its leading "k".
std::string_view manifest_errc_name(ManifestErrc code) {
  switch (code) {
    case ManifestErrc::kUnsupportedManifestFormat:
      return "UnsupportedManifestFormat";
    case ManifestErrc::kUnsupportedSourceFormat:
      return "UnsupportedSourceFormat";
    case ManifestErrc::kInvalidIdentity:
      return "InvalidIdentity";
    case ManifestErrc::kInvalidParent:
      return "InvalidParent";
    case ManifestErrc::kInexactRepository:
      return "InexactRepository";
    case ManifestErrc::kInexactCommit:
      return "InexactCommit";
    case ManifestErrc::kUnsafeSourceRoot:
      return "UnsafeSourceRoot";
    case ManifestErrc::kUnboundSchemaPayloads:
      return "UnboundSchemaPayloads";
    case ManifestErrc::kUnboundRepoPayloads:
      return "UnboundRepoPayloads";
    case ManifestErrc::kUnboundBuildPayloads:
      return "UnboundBuildPayloads";
    case ManifestErrc::kOverlappingPayloadPaths:
      return "OverlappingPayloadPaths";
    case ManifestErrc::kInvalidDependencies:
      return "InvalidDependencies";
    case ManifestErrc::kUnsupportedKernelContract:
      return "UnsupportedKernelContract";
    case ManifestErrc::kDependencyMismatch:
      return "DependencyMismatch";
    case ManifestErrc::kInvalidReadiness:
      return "InvalidReadiness";
    case ManifestErrc::kInvalidReleaseId:
      return "InvalidReleaseId";
    case ManifestErrc::kInvalidManifestJson:
      return "InvalidManifestJson";
  }
  // Same fallback as in text(): a value outside the enumerators still gives a printable name.
  return "ManifestError";
}

}  // namespace kavro::deployment
