#pragma once
// A gate a child process of a test waits at until the test opens it: the
// child cannot end on its own before that, so a run that ends while the
// gate is shut was ended by whatever stopped the child (a kill at a limit),
// not by the child's own time running out.

#include <filesystem>
#include <string>

namespace kavro::test {

class FifoGate {
 public:
  // Makes the named pipe `path` (its folder must exist).
  explicit FifoGate(std::filesystem::path path);
  // Opens the gate for any child still waiting, then removes the pipe.
  ~FifoGate();
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // A shell command that waits at the gate.
  [[nodiscard]] std::string shell_wait() const;
  // Lets every waiting child through; true when one was waiting. A child
  // that was killed waits no more, so false after a kill.
  bool open();

 private:
  std::filesystem::path path_;
};

}  // namespace kavro::test
