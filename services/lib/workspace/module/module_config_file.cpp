#include "module/module_config_file.hpp"

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"
#include "fs/directory_chain.hpp"
#include "json/reader.hpp"
#include "module/detail/root_file.hpp"
#include "module/module_config_format.hpp"
#include "text/utf8.hpp"

namespace kavro::module {
namespace {

constexpr std::string_view kSystemConfig = "system/module.config.json";
constexpr std::string_view kRootConfig = "module.config.json";

std::string_view config_relative(const std::filesystem::path& root) {
  if (!detail::root_entry_exists(root, kSystemConfig) && detail::root_entry_exists(root, kRootConfig)) {
    return kRootConfig;
  }
  return kSystemConfig;
}

// The file as text; nothing when it is missing. Bytes that are not UTF-8
// cannot be read as text at all, which is an I/O failure rather than a file
// of the wrong shape: the file is unreadable, not someone else's manifest.
std::expected<std::optional<std::string>, ModuleConfigError> read_config_text(const std::filesystem::path& root,
                                                                              std::string_view relative) {
  auto bytes = detail::read_root_file(root, relative);
  if (!bytes) return std::unexpected(ModuleConfigError::io_failure(bytes.error()));
  if (bytes->has_value() && !text::is_valid_utf8(**bytes)) {
    return std::unexpected(
        ModuleConfigError::io_failure(fs::Error::custom(fmt::format("{} is not UTF-8 text", relative))));
  }
  return std::move(*bytes);
}

// Both copies exist: their bytes must agree. Returns whether both exist.
std::expected<bool, ModuleConfigError> compare_copies(const std::filesystem::path& root) {
  if (!detail::root_entry_exists(root, kSystemConfig) || !detail::root_entry_exists(root, kRootConfig)) return false;
  auto in_system = read_config_text(root, kSystemConfig);
  if (!in_system) return std::unexpected(std::move(in_system.error()));
  auto at_root = read_config_text(root, kRootConfig);
  if (!at_root) return std::unexpected(std::move(at_root.error()));
  // One of them vanished since it was seen: there is no pair to compare now.
  if (!in_system->has_value() || !at_root->has_value()) return false;
  if (**in_system != **at_root) return std::unexpected(ModuleConfigError::refused(std::string(kConfigCopiesDiffer)));
  return true;
}

std::optional<json::Value> parse_config(const std::string& bytes) {
  auto value = json::read(bytes);
  if (!value || !config_keys_check(*value)) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::filesystem::path module_config_path(const std::filesystem::path& root) { return root / config_relative(root); }

std::expected<ModuleConfigStatus, ModuleConfigError> locate_module_config(const std::filesystem::path& root) {
  if (auto pair = compare_copies(root); !pair) return std::unexpected(std::move(pair.error()));
  auto bytes = read_config_text(root, config_relative(root));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!bytes->has_value()) return ModuleConfigStatus::kMissing;
  return parse_config(**bytes) ? ModuleConfigStatus::kValid : ModuleConfigStatus::kInvalid;
}

std::expected<json::Value, ModuleConfigError> read_module_config(const std::filesystem::path& root) {
  auto bytes = read_config_text(root, config_relative(root));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!bytes->has_value()) return json::Value::object({});
  auto config = parse_config(**bytes);
  if (!config) return std::unexpected(ModuleConfigError::invalid_config());
  return std::move(*config);
}

std::expected<void, ModuleConfigError> write_module_config(const std::filesystem::path& root,
                                                           const json::Value& config) {
  auto pair = compare_copies(root);
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (*pair) {
    if (auto removed = detail::remove_root_file(root, kRootConfig); !removed) {
      return std::unexpected(ModuleConfigError::io_failure(removed.error()));
    }
  }
  const std::string_view relative = config_relative(root);
  const std::string bytes = module_config_written_form(config);
  // Unchanged content is left alone, so its modification time stays and
  // watchers of the repository see no change.
  if (auto current = detail::read_root_file(root, relative); current && current->has_value() && **current == bytes) {
    return {};
  }
  const auto target = root / relative;
  const auto parent = target.parent_path();
  if (auto opened = fs::open_or_create_path_nofollow(parent, 0777); !opened) {
    return std::unexpected(ModuleConfigError::io_failure(opened.error().error));
  }
  auto written = fs::write_file_atomic(parent, ".module-config-", target, bytes);
  if (!written) return std::unexpected(ModuleConfigError::io_failure(written.error().error));
  return {};
}

}  // namespace kavro::module
