#pragma once
// The output limits of a Web App build, from Settings → Advanced: at most
// 64 MiB (never below 1024 bytes) and 4096 files (never below 1).

#include <cstdint>

#include "json/value.hpp"

namespace kavro::module_web_app {

struct OutputLimits {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_files = 0;
  friend bool operator==(const OutputLimits&, const OutputLimits&) = default;
};

[[nodiscard]] OutputLimits web_app_output_limits(const json::Value& settings);

}  // namespace kavro::module_web_app
