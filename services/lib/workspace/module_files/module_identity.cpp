/*
 * Keeps a module's identity in its configuration file and retires the older lifetime file. The
 * writing paths check the configuration, read both records and refuse a disagreement before they
 * change anything; the lifetime file goes last, so an interruption leaves at least one record.
 * write_module_identity takes the manifest lock itself, while write_identity_locked and
 * reconcile_lifetime_identity need the caller to hold it. check_module_identity only reads, and
 * reports failures inside its result.
 */
#include "module_files/module_identity.hpp"

#include <optional>

#include "module/lifetime_file.hpp"
#include "module/module_config_file.hpp"
#include "module/module_config_format.hpp"
#include "pack/packs_readme.hpp"

namespace kavro::module_files {
namespace {

// Refuses only kInvalid, so a status other than kValid can still let a writer go on.
std::expected<void, module::ModuleConfigError> config_usable(const std::filesystem::path& root) {
  auto status = module::locate_module_config(root);
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status == module::ModuleConfigStatus::kInvalid)
    return std::unexpected(module::ModuleConfigError::invalid_config());
  return {};
}

bool same(const module::RecordedIdentity& recorded, std::string_view module, std::string_view incarnation) {
  return recorded.module == module && recorded.incarnation == incarnation;
}

IdentityCheck unusable(std::string code) { return IdentityCheck{IdentityCheck::Kind::kUnusable, std::move(code)}; }

}  // namespace

std::expected<void, module::ModuleConfigError> write_identity_locked(const std::filesystem::path& root,
                                                                     std::string_view module,
                                                                     std::string_view incarnation,
                                                                     const module::ManifestLock& /*held*/) {
  if (auto usable = config_usable(root); !usable) return usable;
  auto lifetime = module::read_lifetime_identity(root);
  if (!lifetime) return std::unexpected(std::move(lifetime.error()));
  // `lifetime` is an expected around an optional: the test above catches a failed read, this one
  // first asks whether there is a record at all.
  if (*lifetime && !same(**lifetime, module, incarnation)) {
    return std::unexpected(module::ModuleConfigError::refused(std::string(kIdentityDisagrees)));
  }
  auto config = module::read_module_config(root);
  if (!config) return std::unexpected(std::move(config.error()));
  // A configuration that already holds the same pair goes on, so a repeat after an interruption
  // still reaches the removal below.
  if (auto recorded = module::identity_from_config(*config); recorded && !same(*recorded, module, incarnation)) {
    return std::unexpected(module::ModuleConfigError::refused(std::string(kIdentityDisagrees)));
  }
  module::set_config_identity(*config, module, incarnation);
  if (auto written = module::write_module_config(root, *config); !written) return written;
  // Only now that the configuration holds the identity may the older record go.
  if (*lifetime) {
    if (auto removed = module::remove_lifetime_file(root); !removed) {
      return std::unexpected(module::ModuleConfigError::io_failure(removed.error()));
    }
  }
  return {};
}

std::expected<void, module::ModuleConfigError> write_module_identity(const std::filesystem::path& root,
                                                                     std::string_view module,
                                                                     std::string_view incarnation) {
  // write_identity_locked does not test for empty values, so they have to be stopped here.
  if (module.empty() || incarnation.empty()) {
    return std::unexpected(module::ModuleConfigError::refused("module identity needs a module and an incarnation"));
  }
  // This answer can be stale by the time the lock is held, so write_identity_locked checks again
  // under it.
  if (auto usable = config_usable(root); !usable) return usable;
  auto lock = module::lock_module_manifest(root);
  if (!lock) return std::unexpected(module::ModuleConfigError::io_failure(lock.error()));
  if (auto written = write_identity_locked(root, module, incarnation, *lock); !written) return written;
  if (auto readme = pack::ensure_packs_readme(root); !readme) {
    return std::unexpected(module::ModuleConfigError::refused(readme.error().caller_text()));
  }
  return {};
}

std::expected<void, module::ModuleConfigError> reconcile_lifetime_identity(const std::filesystem::path& root,
                                                                           const module::ManifestLock& held) {
  if (auto usable = config_usable(root); !usable) return usable;
  auto lifetime = module::read_lifetime_identity(root);
  if (!lifetime) return std::unexpected(std::move(lifetime.error()));
  auto config = module::read_module_config(root);
  if (!config) return std::unexpected(std::move(config.error()));
  auto recorded = module::identity_from_config(*config);
  // The configuration has been read by now, so an unreadable one is an error even when there is no
  // lifetime file to move.
  if (!*lifetime) return {};
  const module::RecordedIdentity& old = **lifetime;
  // The locked writer reads both records again, writes the configuration and removes the lifetime
  // file, so nothing is left to do here.
  if (!recorded) return write_identity_locked(root, old.module, old.incarnation, held);
  if (*recorded != old) return std::unexpected(module::ModuleConfigError::refused(std::string(kIdentityDisagrees)));
  // Both records agree, as after an interruption between the write and the removal, so only the
  // older file has to go.
  if (auto removed = module::remove_lifetime_file(root); !removed) {
    return std::unexpected(module::ModuleConfigError::io_failure(removed.error()));
  }
  return {};
}

IdentityCheck check_module_identity(const std::filesystem::path& root, std::string_view module,
                                    std::string_view incarnation) {
  auto status = module::locate_module_config(root);
  if (!status) return unusable("manifest_unreadable");
  if (*status == module::ModuleConfigStatus::kInvalid) return unusable("unrelated_manifest");
  auto lifetime = module::read_lifetime_identity(root);
  if (!lifetime) return unusable("manifest_unreadable");
  std::optional<module::RecordedIdentity> configured;
  // For any other status `configured` stays empty and the lifetime file alone decides.
  if (*status == module::ModuleConfigStatus::kValid) {
    auto config = module::read_module_config(root);
    if (!config) return unusable("manifest_unreadable");
    configured = module::identity_from_config(*config);
  }
  if (configured && *lifetime && *configured != **lifetime) return unusable("identity_conflict");
  // When both exist they are equal by now, so the choice matters only when one is absent. A
  // lifetime record (m1, i1) checked against (m1, i2) gives kDiffers.
  const std::optional<module::RecordedIdentity>& recorded = configured ? configured : *lifetime;
  if (!recorded) return IdentityCheck{IdentityCheck::Kind::kNoIdentity, {}};
  if (same(*recorded, module, incarnation)) return IdentityCheck{IdentityCheck::Kind::kMatches, {}};
  return IdentityCheck{IdentityCheck::Kind::kDiffers, {}};
}

}  // namespace kavro::module_files
