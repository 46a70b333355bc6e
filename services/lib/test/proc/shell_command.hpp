#pragma once
// The command the process tests run most: a shell script as the one argument
// of `sh -c`, in the base environment.

#include <string>
#include <utility>

#include "proc/command.hpp"

namespace kavro::test {

inline proc::Command sh(std::string script) {
  proc::Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.env = proc::base_environment();
  return c;
}

}  // namespace kavro::test
