#include "module_web_app/output_limits.hpp"

#include "limit_settings/settings_value.hpp"

namespace kavro::module_web_app {

OutputLimits web_app_output_limits(const json::Value& settings) {
  // A stored value can only lower a limit: an absent, fractional or
  // oversized one is the highest.
  return OutputLimits{
      .max_bytes = limit_settings::settings_limit(&settings, "web_app_output_bytes", {1024, 67108864}),
      .max_files = limit_settings::settings_limit(&settings, "web_app_output_files", {1, 4096}),
  };
}

}  // namespace kavro::module_web_app
