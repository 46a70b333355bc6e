/*
 * Chooses between two places for the settings, the git section of the module configuration and
 * settings.json in the git home, and moves the second into the first. Reading and storing both
 * look at the state of the configuration, take the manifest lock and reconcile the module's
 * identity before they touch anything. The configuration is written before settings.json is
 * removed, so a failure between the two leaves the settings in at least one place. While the
 * configuration is invalid, only settings.json is read.
 */
#include "module_git/git_settings_place.hpp"

#include <sys/stat.h>

#include <string>

#include "error/try.hpp"
#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"
#include "git_run/detail/path_kind.hpp"
#include "git_run/git_home.hpp"
#include "json/reader.hpp"
#include "module/git_settings_shape.hpp"
#include "module/manifest_lock.hpp"
#include "module/module_config_file.hpp"
#include "module/module_config_format.hpp"
#include "module_files/module_identity.hpp"
#include "module_git/official_repository.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

using module::ModuleConfigError;

// settings.json is a few hundred bytes; anything near this is not ours.
constexpr std::uint64_t kSettingsFileLimit = 1 << 20;

std::filesystem::path settings_file_of(const std::filesystem::path& root) {
  return git_run::git_home_of(root) / "settings.json";
}

// Keeps the last occurrence of every repeated member, at every depth.
json::Value last_member_wins(json::Value value) {
  // Works from the inside out: nested values are settled before their parents are compared.
  if (value.is_array()) {
    for (auto& item : value.items()) item = last_member_wins(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  std::vector<json::Member> kept;
  for (auto& m : value.members()) {
    m.value = last_member_wins(std::move(m.value));
    // The first occurrence keeps its position and takes the last value: {"a":1,"b":2,"a":3}
    // becomes {"a":3,"b":2}.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const json::Member& k) { return k.name == m.name; });
    if (same != kept.end()) {
      same->value = std::move(m.value);
    } else {
      kept.push_back(std::move(m));
    }
  }
  return json::Value::object(std::move(kept));
}

// Returns a copy, so the caller may change `config` afterwards. A section that is not an object
// counts as none.
std::optional<json::Value> git_section_of(const json::Value& config) {
  const json::Value* configure = config.find("configure");
  if (configure == nullptr || !configure->is_object()) return std::nullopt;
  const json::Value* git = configure->find("git");
  if (git == nullptr || !git->is_object()) return std::nullopt;
  return *git;
}

// A missing directory or file is success, so the removal can be repeated after an interrupted
// move.
std::expected<void, ModuleConfigError> remove_settings_file(const std::filesystem::path& root) {
  auto dir = fs::open_path_nofollow(git_run::git_home_of(root));
  if (!dir) {
    if (dir.error().error.os_error == ENOENT) return {};
    return std::unexpected(ModuleConfigError::io_failure(dir.error().error));
  }
  auto removed = fs::remove_file_at(*dir, "settings.json");
  if (!removed && removed.error().os_error != ENOENT) {
    return std::unexpected(ModuleConfigError::io_failure(removed.error()));
  }
  return {};
}

// What is left to do on disk once decide has chosen: nothing, drop a file the section already
// covers, or copy the file into the section and then drop it.
enum class Change { kNone, kRemoveFile, kCopyThenRemove };

struct Decision {
  std::optional<json::Value> result;
  Change change = Change::kNone;
};

// Pure choice without disk access, shared by the migrating and the read-only path. Either side
// counts as absent unless it names a repository. When both name the same one, the section wins
// whole: a section with branch "main" and a file with "dev" give "main".
std::expected<Decision, ModuleConfigError> decide(const std::optional<json::Value>& section,
                                                  const std::optional<json::Value>& file) {
  auto s = section ? settings_with_repository(*section) : std::nullopt;
  auto f = file ? settings_with_repository(*file) : std::nullopt;
  if (s && !f) return Decision{std::move(s), Change::kNone};
  if (s && f) {
    // Both find calls return a string member here, because settings_with_repository let the values
    // through.
    if (!same_repository(s->find("repository")->as_string(), f->find("repository")->as_string())) {
      return std::unexpected(ModuleConfigError::refused(
          "module git repository disagrees between module.config.json and .kavro/module-git/settings.json; "
          "neither file was changed"));
    }
    return Decision{std::move(s), Change::kRemoveFile};
  }
  if (f) return Decision{std::move(f), Change::kCopyThenRemove};
  return Decision{};
}

// A missing configuration reads as an empty object, so a settings.json can be moved into a new
// one.
std::expected<json::Value, ModuleConfigError> config_in_use(const std::filesystem::path& root) {
  if (!git_run::detail::names_regular_file(module::module_config_path(root))) return json::Value::object({});
  return module::read_module_config(root);
}

// Runs under the manifest lock its caller holds, since it reads, changes and writes the
// configuration.
std::expected<std::optional<json::Value>, ModuleConfigError> migrate_git_settings(const std::filesystem::path& root) {
  KAVRO_TRY(auto config, config_in_use(root));
  KAVRO_TRY(const auto file, read_settings_file(root));
  KAVRO_TRY(auto decision, decide(git_section_of(config), file));
  if (decision.change == Change::kCopyThenRemove) {
    put_git_section(config, *decision.result);
    KAVRO_TRY_VOID(module::write_module_config(root, config));
  }
  // Comes after the write. If the removal fails, the next read finds both places agreeing and
  // arrives at kRemoveFile, which tries again.
  if (decision.change != Change::kNone) KAVRO_TRY_VOID(remove_settings_file(root));
  return std::move(decision.result);
}

// Gives the same answer as migrate_git_settings but writes nothing. A disagreement between the two
// places is still an error.
std::expected<std::optional<json::Value>, ModuleConfigError> decide_without_changes(const std::filesystem::path& root) {
  KAVRO_TRY(const auto config, module::read_module_config(root));
  KAVRO_TRY(const auto file, read_settings_file(root));
  KAVRO_TRY(auto decision, decide(git_section_of(config), file));
  return std::move(decision.result);
}

}  // namespace

std::expected<std::optional<json::Value>, ModuleConfigError> read_settings_file(const std::filesystem::path& root) {
  const auto path = settings_file_of(root);
  if (!git_run::detail::names_regular_file(path)) return std::optional<json::Value>();
  auto dir = fs::open_path_nofollow(path.parent_path());
  if (!dir) return std::unexpected(ModuleConfigError::io_failure(dir.error().error));
  auto bytes = fs::read_whole_regular_file_at(*dir, "settings.json", kSettingsFileLimit);
  if (!bytes) {
    // A failure with neither a system code nor a message would give an empty report, so it gets a
    // text here.
    fs::Error error = bytes.error().error;
    if (error.os_error == 0 && error.message.empty()) error = fs::Error::custom("settings.json cannot be read");
    return std::unexpected(ModuleConfigError::io_failure(std::move(error)));
  }
  // Repeated members are kept by the reader and settled by last_member_wins, before the shape is
  // checked, so the check sees the values that will be used.
  auto value = json::read(*bytes, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!value) return std::unexpected(ModuleConfigError::refused("module git settings are not valid JSON"));
  json::Value settings = last_member_wins(std::move(*value));
  if (!module::is_git_settings_shape(settings)) {
    return std::unexpected(ModuleConfigError::refused("module git settings are not the stored Git configuration"));
  }
  return std::optional<json::Value>(std::move(settings));
}

std::expected<std::optional<json::Value>, ModuleConfigError> read_git_settings_value(
    const std::filesystem::path& root) {
  if (!git_run::detail::names_directory(root)) return std::optional<json::Value>();
  auto state = module::locate_module_config(root);
  if (!state) return std::unexpected(std::move(state.error()));
  // With no configuration and no file there is nothing to read, and the function returns before
  // taking the lock.
  if (*state == module::ModuleConfigStatus::kMissing && !git_run::detail::names_regular_file(settings_file_of(root))) {
    return std::optional<json::Value>();
  }
  // An invalid configuration can neither supply a section nor receive one, so the file is read
  // alone and stays where it is.
  if (*state == module::ModuleConfigStatus::kInvalid) return read_settings_file(root);
  auto lock = module::lock_module_manifest(root);
  if (!lock) return std::unexpected(ModuleConfigError::io_failure(lock.error()));
  auto reconciled = module_files::reconcile_lifetime_identity(root, *lock);
  if (reconciled) return migrate_git_settings(root);
  // A refused identity still allows reading, only without the move; other failures are returned as
  // errors.
  if (reconciled.error().kind() == ModuleConfigError::Kind::kRefused) return decide_without_changes(root);
  return std::unexpected(std::move(reconciled.error()));
}

std::expected<SectionStore, ModuleConfigError> store_git_section(const std::filesystem::path& root,
                                                                 const json::Value& section) {
  auto state = module::locate_module_config(root);
  if (!state) return std::unexpected(std::move(state.error()));
  // Returned as a value and not an error, which lets save_git_settings turn to settings.json.
  if (*state == module::ModuleConfigStatus::kInvalid) return SectionStore::kUnusable;
  if (!module::is_git_settings_shape(section)) {
    return std::unexpected(ModuleConfigError::refused("git configuration has an unrecognized key"));
  }
  auto lock = module::lock_module_manifest(root);
  if (!lock) return std::unexpected(ModuleConfigError::io_failure(lock.error()));
  // Stricter than reading: here every failure to reconcile, a refusal included, stops the store.
  if (auto reconciled = module_files::reconcile_lifetime_identity(root, *lock); !reconciled) {
    return std::unexpected(std::move(reconciled.error()));
  }
  // Checked again, because the first look was taken without the lock and the configuration may
  // have changed before it was held.
  state = module::locate_module_config(root);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == module::ModuleConfigStatus::kInvalid) return SectionStore::kUnusable;
  auto config = module::read_module_config(root);
  if (!config) return std::unexpected(std::move(config.error()));
  put_git_section(*config, section);
  if (auto written = module::write_module_config(root, *config); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A failed removal is reported as an error although the section is already written; the next
  // read can finish the clean-up.
  if (auto removed = remove_settings_file(root); !removed) return std::unexpected(std::move(removed.error()));
  return SectionStore::kStored;
}

void put_git_section(json::Value& config, json::Value section) {
  // Anything but an object is replaced by an empty one, so that it can hold members.
  if (!config.is_object()) config = json::Value::object({});
  json::Value& configure = module::configure_section(config);
  // Replaces the value in place, leaving the other members and their order alone; the section is
  // appended only when there is none.
  for (auto& m : configure.members()) {
    if (m.name == "git") {
      m.value = std::move(section);
      return;
    }
  }
  configure.members().push_back(json::Member{"git", std::move(section), {}});
}

std::optional<json::Value> settings_with_repository(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* repository = value.find("repository");
  if (repository == nullptr || !repository->is_string()) return std::nullopt;
  // A blank repository counts as not configured. The test trims, but the value is returned exactly
  // as stored.
  if (text::trim_unicode(repository->as_string()).empty()) return std::nullopt;
  return value;
}

}  // namespace kavro::module_git
