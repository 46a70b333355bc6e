#include "surreal/surreal_pin.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace kavro::surreal {

std::string_view built_in_surreal_version() { return KAVRO_PINNED_SURREAL_VERSION; }

std::string pinned_surreal_version() {
  const char* set = std::getenv(std::string(kSurrealVersionSetting).c_str());
  if (set != nullptr) {
    const auto value = text::trim_unicode(set);
    if (!value.empty()) return std::string(value);
  }
  return std::string(built_in_surreal_version());
}

}  // namespace kavro::surreal
