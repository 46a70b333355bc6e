/*
 * Builds the error texts: at() and symbolic_link() format the path into the context and hand it to
 * the inline factories, while text() drops the colon when there is no cause.
 */
#include "module_refresh/refresh_error.hpp"

#include <fmt/format.h>

namespace kavro::module_refresh {

std::string RefreshError::text() const {
  if (cause.empty()) return context;
  return fmt::format("{}: {}", context, cause);
}

RefreshError RefreshError::at(std::string_view step, const std::filesystem::path& path, const fs::Error& error) {
  return over(fmt::format("{} {}", step, path.string()), error);
}

RefreshError RefreshError::symbolic_link(const std::filesystem::path& path) {
  return plain(fmt::format("{} is a symbolic link; refusing to refresh through it", path.string()));
}

}  // namespace kavro::module_refresh
