/*
 * Gives the checkout's path as fixed at compile time.
 */
#include "source_dir.hpp"

namespace kavro::test {

const std::filesystem::path& source_dir() {
  // Static, so the reference returned stays valid after the call.
  static const std::filesystem::path dir{KAVRO_SOURCE_DIR};
  return dir;
}

}  // namespace kavro::test
