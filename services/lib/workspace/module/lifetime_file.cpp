/*
 * Reads and removes a module's lifetime file through the root file helpers, which refuse links on
 * the way. Reading goes from bytes to JSON to identity, and each stage has its own error: I/O
 * failure for the bytes, refusal for the other two.
 */
#include "module/lifetime_file.hpp"

#include "json/reader.hpp"
#include "module/detail/root_file.hpp"

namespace kavro::module {
namespace {

constexpr std::string_view kLifetimeFile = ".kavro-lifetime";

}  // namespace

std::expected<std::optional<RecordedIdentity>, ModuleConfigError> read_lifetime_identity(
    const std::filesystem::path& root) {
  auto bytes = detail::read_root_file(root, kLifetimeFile);
  if (!bytes) return std::unexpected(ModuleConfigError::io_failure(bytes.error()));
  if (!bytes->has_value()) return std::optional<RecordedIdentity>();
  // A repeated member counts as not JSON: which of two identities it meant
  // cannot be told.
  auto value = json::read(**bytes);
  if (!value) return std::unexpected(ModuleConfigError::refused(".kavro-lifetime is not valid JSON"));
  auto identity = recorded_identity(*value);
  // A file that names no identity is an error, so an empty result means only that no file was
  // found.
  if (!identity) {
    return std::unexpected(ModuleConfigError::refused(".kavro-lifetime does not name a module and incarnation"));
  }
  return identity;
}

std::expected<void, fs::Error> remove_lifetime_file(const std::filesystem::path& root) {
  return detail::remove_root_file(root, kLifetimeFile);
}

}  // namespace kavro::module
