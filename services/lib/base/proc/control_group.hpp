#pragma once
// A control group of its own for one child and everything it starts, under
// the group this process is in: the kernel bounds how many tasks they run at
// once and how much memory they use together, whatever user they run as
// (RLIMIT_NPROC does not bind a host root, and RLIMIT_DATA bounds one
// process only). Uses the unified hierarchy where its pids and memory
// controllers can be had, else the version 1 pids and memory hierarchies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::proc {

class ControlGroup {
 public:
  struct Bounds {
    std::uint64_t tasks = 0;         // processes and threads at once
    std::uint64_t memory_bytes = 0;  // resident memory, tmpfs pages and page cache included; no swap
  };

  // A new group named `<prefix>-<pid>-<n>`; the text says why none could be
  // made (no controllers mounted, no right to create or delegate one).
  [[nodiscard]] static std::expected<ControlGroup, std::string> create(std::string_view prefix, const Bounds& bounds);

  ControlGroup(ControlGroup&& other) noexcept;
  ControlGroup& operator=(ControlGroup&& other) noexcept;
  ControlGroup(const ControlGroup&) = delete;
  ControlGroup& operator=(const ControlGroup&) = delete;
  // Kills whatever still runs in the group, then removes it.
  ~ControlGroup();

  // For Command::limits.control_groups.
  [[nodiscard]] std::vector<std::string> procs_files() const;
  // Whether the task bound refused a fork or clone since the group was made.
  [[nodiscard]] bool task_bound_reached() const;
  // Whether the memory bound made the kernel kill a process of the group.
  [[nodiscard]] bool memory_bound_reached() const;

 private:
  ControlGroup() = default;
  void remove();

  bool unified_ = false;
  // One directory in the unified hierarchy; the pids and the memory
  // directories in version 1.
  std::filesystem::path pids_dir_;
  std::filesystem::path memory_dir_;
};

}  // namespace kavro::proc
