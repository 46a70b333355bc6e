#pragma once
// What every descriptor-relative call of the file layer shares: the one rule
// for a name handed to an *at call, the error built from errno, and the
// retry of a call a signal interrupted.

#include <cerrno>
#include <expected>
#include <string_view>

#include "fs/fs_error.hpp"

namespace kavro::fs::detail {

// Every name handed to an *at call is one component: this is what keeps the
// layer from walking out of the directory it was given (a slash would walk,
// a NUL would cut the name short, "." and ".." name other directories).
[[nodiscard]] inline bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

[[nodiscard]] inline std::unexpected<Error> errno_error(int number) {
  return std::unexpected(Error::from_errno(number));
}

// A refused name is the layer's own verdict, not a system error: no call ran.
[[nodiscard]] inline std::unexpected<Error> bad_name() {
  return std::unexpected(Error::custom("path component is not a single name"));
}

template <typename F>
[[nodiscard]] int retry_eintr(F f) {
  int r = 0;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace kavro::fs::detail
