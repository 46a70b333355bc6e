#pragma once
// A failed command: the report the runner prints and the exit status it
// sets. A schema apply halt keeps its own code through every context added
// around it; every other failure exits with 1.

#include <expected>
#include <string>

#include "error/context_error.hpp"
#include "error/lib_error.hpp"

namespace kavro::common {

struct CommandError {
  error::ContextError error;
  int exit_status = 1;

  [[nodiscard]] CommandError context(std::string outer) && {
    return {std::move(error).context(std::move(outer)), exit_status};
  }
};

using CommandResult = std::expected<void, CommandError>;

[[nodiscard]] inline CommandError command_error(std::string message) {
  return {error::ContextError(std::move(message)), 1};
}
[[nodiscard]] inline CommandError command_error(std::string message, std::string cause) {
  return {error::ContextError(std::move(message), {std::move(cause)}), 1};
}
// The library error's text as the message; a halt keeps its code, except
// one whose code would read as success (the additive gate's halts carry 0).
[[nodiscard]] inline CommandError command_error(const error::LibError& e) {
  const auto* halt = e.schema_halt();
  const int code = halt ? static_cast<int>(halt->code & 0xffU) : 1;
  return {error::ContextError(e.text()), code == 0 ? 1 : code};
}

}  // namespace kavro::common
