/*
 * Recognises the two official repositories by reducing a URL to a bare form and comparing it with
 * the base addresses, which are read from the environment on every call. Comparison, kind and
 * identity all rest on that one match.
 */
#include "module_git/official_repository.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

std::string setting_or(std::string_view name, std::string_view fallback) {
  const char* set = std::getenv(std::string(name).c_str());
  // Unset and blank settings both give the fallback.
  if (set == nullptr) return std::string(fallback);
  const std::string_view trimmed = text::trim_unicode(set);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

std::string_view without_suffixes(std::string_view url) {
  url = text::trim_unicode(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  return url;
}

}  // namespace

std::string official_root_repository_base() {
  return setting_or(kOfficialRootRepositorySetting, kDefaultOfficialRootRepository);
}

std::string official_core_repository_base() {
  return setting_or(kOfficialCoreRepositorySetting, kDefaultOfficialCoreRepository);
}

std::optional<std::string> official_repository_url(std::string_view url) {
  const std::string_view rest = without_suffixes(url);
  // Only the URL is reduced, not the base, so a base setting must itself end in neither "/" nor
  // ".git".
  for (const auto& base : {official_root_repository_base(), official_core_repository_base()}) {
    if (rest == base) return base + ".git";
  }
  return std::nullopt;
}

std::optional<std::string_view> official_module_kind(std::string_view url) {
  auto canonical = official_repository_url(url);
  if (!canonical) return std::nullopt;
  // With both settings on the same address, "root" wins.
  if (*canonical == official_root_repository_base() + ".git") return "root";
  return "core";
}

std::string repository_identity(std::string_view url) {
  if (auto official = official_repository_url(url)) return *official;
  return std::string(without_suffixes(url));
}

bool same_repository(std::string_view a, std::string_view b) {
  return repository_identity(a) == repository_identity(b);
}

}  // namespace kavro::module_git
