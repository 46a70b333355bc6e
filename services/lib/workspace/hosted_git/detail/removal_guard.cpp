/*
 * Deletes the guarded path with all its contents at scope exit, ignoring errors.
 */
#include "hosted_git/detail/removal_guard.hpp"

namespace kavro::hosted_git::detail {

RemovalGuard::~RemovalGuard() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kavro::hosted_git::detail
