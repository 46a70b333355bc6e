#pragma once
// A long-running child (a server the program depends on). Its output goes to
// a file or is discarded; it is killed with its process group when the handle
// is dropped, and also when this process dies.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "proc/command.hpp"
#include "proc/process_runner.hpp"

namespace kavro::proc {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `command` (its timeout and stdin are ignored). Output goes to
  // `log_file` (appended) or is discarded.
  [[nodiscard]] static std::expected<ChildProcess, Error> spawn(
      const Command& command, const std::optional<std::filesystem::path>& log_file = std::nullopt);
  // The same, with stdout and stderr both on `output`, a descriptor the
  // caller keeps (a pipe it reads); stdin is /dev/null.
  [[nodiscard]] static std::expected<ChildProcess, Error> spawn_to(const Command& command, int output);

  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool running();

  // Sends `signal` to the process group, waits up to `grace`, then SIGKILL.
  // Returns the exit status as Output::exit_code would.
  int stop(int signal, std::chrono::milliseconds grace);
  // The signal that ended the child, once it was waited for (running() saw
  // it gone, or stop()); 0 while it runs or when it exited by itself.
  [[nodiscard]] int term_signal() const;

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kavro::proc
