#pragma once
// A child whose standard input, output and error are pipes this process reads
// and writes while it runs (a CGI back end streaming its answer). It starts
// as every child of the runner does: its own process group, only the three
// pipes open, the Command's environment and nothing else.

#include <expected>

#include "proc/command.hpp"
#include "proc/process_runner.hpp"

namespace kavro::proc {

class StreamingChild {
 public:
  StreamingChild() = default;
  StreamingChild(StreamingChild&& other) noexcept;
  StreamingChild& operator=(StreamingChild&& other) noexcept;
  StreamingChild(const StreamingChild&) = delete;
  StreamingChild& operator=(const StreamingChild&) = delete;
  // Closes the pipe ends still held; unless released, kills the process
  // group and reaps the child.
  ~StreamingChild();

  // Starts `command` (its timeout, caps, limits and stdin_data are ignored).
  // Every pipe end this process keeps is close-on-exec.
  [[nodiscard]] static std::expected<StreamingChild, Error> start(const Command& command);

  [[nodiscard]] int pid() const { return pid_; }

  // Hand one pipe end (or the child itself) over to the caller, who then
  // closes it (or kills and reaps it); -1 once taken.
  [[nodiscard]] int take_input();
  [[nodiscard]] int take_output();
  [[nodiscard]] int take_error();
  [[nodiscard]] int release();

 private:
  void reset();

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace kavro::proc
