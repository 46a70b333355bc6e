#pragma once
// Starting a child for the runner and ChildProcess. Everything the child
// needs is prepared beforehand: until it execs, the child shares this
// process's memory and makes system calls only.

#include <expected>
#include <string>

#include "proc/command.hpp"
#include "proc/process_runner.hpp"

namespace kavro::proc::detail {

struct ChildFds {
  int in = -1;   // becomes the child's stdin; -1 for /dev/null
  int out = -1;  // stdout; -1 for /dev/null
  int err = -1;  // stderr; -1 for /dev/null
};

// Resolves the program against the child's PATH, then starts it in a
// new process group that dies with this process. Returns the pid.
[[nodiscard]] std::expected<int, Error> spawn(const Command& command, ChildFds fds);

// The executable `program` names, searched in `path_list` when it has no '/'.
[[nodiscard]] std::expected<std::string, Error> resolve_program(const std::string& program, std::string_view path_list);

}  // namespace kavro::proc::detail
