#pragma once
// The identity a module repository records as its own (module id and
// incarnation): written into the configuration file, moved there from an
// older lifetime file, and compared with the identity a caller expects.
// Identity moves one way only, from `.kavro-lifetime` into the
// configuration, and a recorded identity is never replaced by another.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "module/manifest_lock.hpp"
#include "module/module_config_error.hpp"

namespace kavro::module_files {

// The disagreement refusal, exactly as people see it.
inline constexpr std::string_view kIdentityDisagrees =
    "module identity disagrees between module.config.json and .kavro-lifetime; "
    "neither file was changed";

struct IdentityCheck {
  enum class Kind { kMatches, kDiffers, kUnusable, kNoIdentity };
  Kind kind = Kind::kNoIdentity;
  // For kUnusable: "manifest_unreadable", "unrelated_manifest" or
  // "identity_conflict".
  std::string code;
};

// Records (module, incarnation) in the configuration and then removes a
// lifetime file, under the lock the caller holds. Refuses with
// kIdentityDisagrees when the lifetime file or the configuration records
// another identity; kInvalidConfig for an invalid configuration; the
// errors of the configuration and lifetime readers and writer. Writing the
// identity already recorded leaves the file's bytes alone.
[[nodiscard]] std::expected<void, module::ModuleConfigError> write_identity_locked(const std::filesystem::path& root,
                                                                                   std::string_view module,
                                                                                   std::string_view incarnation,
                                                                                   const module::ManifestLock& held);

// write_identity_locked under a lock of its own, after refusing an empty
// module or incarnation ("module identity needs a module and an
// incarnation"); then makes sure of the packs index (system/packs/README.md),
// whose failure is a refusal ("module root: <I/O error>" or its own text)
// after which the written identity stays.
[[nodiscard]] std::expected<void, module::ModuleConfigError> write_module_identity(const std::filesystem::path& root,
                                                                                   std::string_view module,
                                                                                   std::string_view incarnation);

// Moves a lifetime identity into the configuration (and removes the file),
// removes a lifetime file that agrees with the configuration, refuses two
// different identities with kIdentityDisagrees, and otherwise changes nothing.
[[nodiscard]] std::expected<void, module::ModuleConfigError> reconcile_lifetime_identity(
    const std::filesystem::path& root, const module::ManifestLock& held);

// Compares the recorded identity (the configuration's, else the lifetime
// file's) with (module, incarnation). Unreadable files are kUnusable
// "manifest_unreadable", an invalid configuration "unrelated_manifest", two
// different recorded identities "identity_conflict". Changes nothing and
// takes no lock.
[[nodiscard]] IdentityCheck check_module_identity(const std::filesystem::path& root, std::string_view module,
                                                  std::string_view incarnation);

}  // namespace kavro::module_files
