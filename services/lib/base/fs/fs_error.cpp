/*
 * Turns a file-layer error into text, preferring the system's description when os_error is set.
 */
#include "fs/fs_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kavro::fs {

std::string Error::text() const {
  if (os_error == 0) return message;
  return fmt::format("{} (os error {})", std::strerror(os_error), os_error);
}

}  // namespace kavro::fs
