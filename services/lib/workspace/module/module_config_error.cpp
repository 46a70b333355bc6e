/*
 * Builds configuration errors by kind and turns them into text. A refusal carries its own message,
 * an I/O failure carries the file system error, and an invalid configuration has a fixed text.
 */
#include "module/module_config_error.hpp"

#include <fmt/format.h>

namespace kavro::module {

ModuleConfigError ModuleConfigError::refused(std::string message) {
  ModuleConfigError e(Kind::kRefused);
  e.message_ = std::move(message);
  return e;
}

ModuleConfigError ModuleConfigError::invalid_config() { return ModuleConfigError(Kind::kInvalidConfig); }

ModuleConfigError ModuleConfigError::io_failure(fs::Error error) {
  ModuleConfigError e(Kind::kIoFailure);
  e.io_ = std::move(error);
  return e;
}

std::string ModuleConfigError::text() const {
  switch (kind_) {
    case Kind::kRefused:
      return message_;
    case Kind::kInvalidConfig:
      return "module.config.json is not this module's manifest and was left "
             "unchanged";
    case Kind::kIoFailure:
      return fmt::format("module manifest: {}", io_.text());
  }
  // Each case above returns, so this line only gives a value for a kind the switch does not list.
  return message_;
}

}  // namespace kavro::module
