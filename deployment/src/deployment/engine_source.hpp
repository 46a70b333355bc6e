#pragma once
// Which engine source the placement program builds from: the remote
// repository and commit of a stamped export (the stamp decides, no program
// runs) or of a git working copy (remote.origin.url and HEAD). Both calls run
// git synchronously and block the calling thread.

#include <expected>
#include <filesystem>
#include <string>

#include "deployment/deployment_errors.hpp"

namespace kavro::deployment {

struct EngineSourceIdentity {
  std::string repository;
  std::string commit;
  friend bool operator==(const EngineSourceIdentity&, const EngineSourceIdentity&) = default;
};

// Every failure is kRepositoryUnavailable.
[[nodiscard]] std::expected<EngineSourceIdentity, SourcePayloadError> engine_source_identity(
    const std::filesystem::path& directory);
// The commit alone; needs no origin remote.
[[nodiscard]] std::expected<std::string, SourcePayloadError> engine_source_commit(
    const std::filesystem::path& directory);

}  // namespace kavro::deployment
