/*
 * Chooses the SurrealDB version to require, reading the environment on each call so that a setting
 * applied earlier in the process counts, and otherwise using the constant compiled in.
 */
#include "surreal/surreal_pin.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace kavro::surreal {

std::string_view built_in_surreal_version() { return KAVRO_PINNED_SURREAL_VERSION; }

SurrealPin surreal_pin() {
  const char* set = std::getenv(std::string(kSurrealVersionSetting).c_str());
  if (set != nullptr) {
    const auto value = text::trim_unicode(set);
    if (!value.empty()) return SurrealPin{std::string(value), kSurrealVersionSetting};
  }
  return SurrealPin{std::string(built_in_surreal_version()), kSurrealVersionFile};
}

std::string pinned_surreal_version() { return surreal_pin().version; }

}  // namespace kavro::surreal
