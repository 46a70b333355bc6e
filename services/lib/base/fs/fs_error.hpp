#pragma once
// The error of the file layer: an operating-system error number, or a
// message of the layer's own when no system call failed (a short write, a
// NUL in a path).

#include <string>

namespace kavro::fs {

struct Error {
  int os_error = 0;     // errno, or 0 for a message of the layer's own
  std::string message;  // used when os_error is 0

  [[nodiscard]] static Error from_errno(int number) { return Error{number, {}}; }
  [[nodiscard]] static Error custom(std::string message) { return Error{0, std::move(message)}; }

  // "<system description> (os error N)", or the layer's own message.
  [[nodiscard]] std::string text() const;
};

}  // namespace kavro::fs
