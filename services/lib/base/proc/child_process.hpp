#pragma once
// A long-running child (a server the program depends on). Its output goes to
// a file or is discarded; it is killed with its process group when the handle
// is dropped or stopped, and also when this process dies. A child that ended
// is reaped only then, with what it left in its group: until that, its
// number, which is the group's, names it and nothing else.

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

  // The child's number, and its group's: it names the child (or, once the
  // child ended, its remains) until stop() or the drop.
  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool running();

  // Sends `signal` to the process group; false once the child was stopped
  // (or never started), when nothing is sent.
  bool signal(int signal);
  // Sends `signal` to the process group, waits up to `grace` for the child
  // to end, then kills what is left of the group with SIGKILL and reaps the
  // child. Returns the exit status as Output::exit_code would.
  int stop(int signal, std::chrono::milliseconds grace);
  // The signal that ended the child, once it was seen ended (running() saw
  // it gone, or stop()); 0 while it runs or when it exited by itself.
  [[nodiscard]] int term_signal() const;

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  // Whether the child is still this handle's to signal and reap.
  [[nodiscard]] bool held() const { return pid_ > 0 && !reaped_; }

  int pid_ = -1;
  // How it ended, once seen; reaped_ once stopped.
  std::optional<int> status_;
  bool reaped_ = false;
};

}  // namespace kavro::proc
