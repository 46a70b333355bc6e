#pragma once
// The error of the module identity files (the module configuration, the
// older lifetime file and the manifest lock). Its texts reach people through
// module git, placement and repository checks, so they are fixed.

#include <string>

#include "fs/fs_error.hpp"

namespace kavro::module {

class ModuleConfigError {
 public:
  enum class Kind {
    kRefused,        // a refusal with its own message; nothing was changed
    kInvalidConfig,  // the configuration file in use is not JSON of the known
                     // shape
    kIoFailure,      // an operating-system error
  };

  [[nodiscard]] static ModuleConfigError refused(std::string message);
  [[nodiscard]] static ModuleConfigError invalid_config();
  [[nodiscard]] static ModuleConfigError io_failure(fs::Error error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The refusal message; empty for the other kinds.
  [[nodiscard]] const std::string& message() const { return message_; }
  // The I/O error of kIoFailure.
  [[nodiscard]] const fs::Error& io_error() const { return io_; }

  // The refusal message itself; "module.config.json is not this module's
  // manifest and was left unchanged"; "module manifest: <I/O error>".
  [[nodiscard]] std::string text() const;

 private:
  explicit ModuleConfigError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  fs::Error io_;
};

}  // namespace kavro::module
