#pragma once
// Runs a child process to completion: no shell, a bounded time, capped
// output, and the whole process group killed on time-out. Blocking: async
// callers run it on a thread pool, never on an I/O thread.

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include "proc/command.hpp"

namespace kavro::proc {

enum class Errc {
  kNotFound,     // the program is not on PATH or not executable
  kSpawnFailed,  // fork/exec or a pipe failed
};

struct Error {
  Errc code;
  std::string detail;
};

struct Output {
  int exit_code = -1;        // -1 when ended by a signal
  int term_signal = 0;       // the signal that ended it, else 0
  bool timed_out = false;    // killed because Command::timeout ran out
  bool abandoned = false;    // killed because the caller gave up on it
  bool overflowed = false;   // killed because a kFailRun stream passed its cap
  bool core_dumped = false;  // the signal that ended it left a core dump
  bool read_failed = false;  // killed because an output could not be read
  std::string out;
  std::string err;
  // Bytes past a stream's cap were seen (for kFailRun: that stream ended the run).
  bool out_truncated = false;
  bool err_truncated = false;
  // Set when standard input was closed before all of Command::stdin_data was
  // taken: the errno of the write that failed, or EPIPE when the child
  // stopped reading (closed its outputs and exited) first.
  std::optional<int> input_error;

  [[nodiscard]] bool success() const { return exit_code == 0 && !timed_out && !overflowed && !read_failed; }
};

// kNotFound when the program cannot be resolved; kSpawnFailed when the
// process could not be started. A child that starts and fails is an Output.
[[nodiscard]] std::expected<Output, Error> run(const Command& command);

// As run(), and the process group is also killed once `abandoned` turns true
// (looked at every 50 ms at most); Output::abandoned then tells.
[[nodiscard]] std::expected<Output, Error> run(const Command& command, const std::atomic<bool>& abandoned);

}  // namespace kavro::proc
