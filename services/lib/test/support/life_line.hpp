#pragma once
// A named pipe that tells a test when the processes holding it have ended.
// A child takes it as a descriptor of its own (`exec 3>PATH`), which its own
// children inherit, and the kernel closes it for each as it ends: waiting
// for the line to drop waits on that event, not on a process number that
// may since name another process.

#include <chrono>
#include <filesystem>
#include <string>

namespace kavro::test {

class LifeLine {
 public:
  // Makes the named pipe `path` (its folder must exist) and holds its
  // reading end.
  explicit LifeLine(std::filesystem::path path);
  ~LifeLine();
  LifeLine(const LifeLine&) = delete;
  LifeLine& operator=(const LifeLine&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Shell words that take the line at `path` as descriptor 3 and say so on
  // it (a copy of the test in another process holds no LifeLine of its own).
  [[nodiscard]] static std::string shell_hold(const std::filesystem::path& path);
  // Until a holder has said so: false when `deadline` passed first.
  [[nodiscard]] bool wait_held(std::chrono::seconds deadline) const;
  // Until every holder has ended (once one held it): false when `deadline`
  // passed first.
  [[nodiscard]] bool wait_dropped(std::chrono::seconds deadline) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace kavro::test
