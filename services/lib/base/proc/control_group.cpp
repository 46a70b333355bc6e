#include "proc/control_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "text/split.hpp"

namespace kavro::proc {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> read_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Kernel control files take one write of the whole value.
bool write_text(const stdfs::path& file, std::string_view value) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = ::write(fd, value.data(), value.size());
  const int err = errno;
  ::close(fd);
  errno = err;
  return n == static_cast<ssize_t>(value.size());
}

std::string why(std::string_view what, const stdfs::path& where) {
  return std::string(what) + " " + where.string() + ": " + std::strerror(errno);
}

// The value of `key` in a flat keyed file ("max 3\n", "oom_kill 1\n").
std::uint64_t keyed_value(const stdfs::path& file, std::string_view key) {
  const auto text = read_text(file);
  if (!text) return 0;
  for (const auto line : text::split_at(*text, '\n')) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    const auto number = line.substr(key.size() + 1);
    std::uint64_t value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
  }
  return 0;
}

struct Mount {
  std::string root;  // the hierarchy's folder mounted there
  stdfs::path point;
  std::string type;
  std::string options;
};

std::vector<Mount> cgroup_mounts() {
  std::vector<Mount> out;
  const auto text = read_text("/proc/self/mountinfo");
  if (!text) return out;
  for (const auto line : text::split_at(*text, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = text::split_at(line.substr(0, dash), ' ');
    const auto right = text::split_at(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (right[0] != "cgroup" && right[0] != "cgroup2") continue;
    out.push_back(
        Mount{std::string(left[3]), stdfs::path(std::string(left[4])), std::string(right[0]), std::string(right[2])});
  }
  return out;
}

bool lists(std::string_view list, char separator, std::string_view word) {
  for (const auto item : text::split_at(list, separator)) {
    if (item == word) return true;
  }
  return false;
}

// This process's group in the hierarchy with `controller` ("" for the
// unified one), as a folder under the mount that shows it.
std::optional<stdfs::path> own_folder(const std::vector<Mount>& mounts, std::string_view controller) {
  const auto text = read_text("/proc/self/cgroup");
  if (!text) return std::nullopt;
  for (const auto line : text::split_at(*text, '\n')) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const auto controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool wanted = controller.empty() ? controllers.empty() : lists(controllers, ',', controller);
    if (!wanted) continue;
    for (const auto& m : mounts) {
      const bool fits =
          controller.empty() ? m.type == "cgroup2" : m.type == "cgroup" && lists(m.options, ',', controller);
      if (!fits) continue;
      std::string_view rest = path;
      if (m.root != "/") {
        if (!rest.starts_with(m.root)) continue;
        rest.remove_prefix(m.root.size());
      }
      while (rest.starts_with('/')) rest.remove_prefix(1);
      return m.point / std::string(rest);
    }
  }
  return std::nullopt;
}

// The pid and a count tell this process's groups apart. A process killed
// before it removed its groups leaves their folders, and a later process
// given the same pid would make the same names, which mkdir refuses: a
// random part keeps each name new.
std::string next_name(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device random;
  char tag[8];
  const auto end = std::to_chars(std::begin(tag), std::end(tag), random(), 16).ptr;
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::string(std::begin(tag), end);
}

// The processes a version 1 group's list names.
std::vector<int> listed_pids(const stdfs::path& dir) {
  std::vector<int> pids;
  if (const auto procs = read_text(dir / "cgroup.procs")) {
    for (const auto pid_text : text::split_at(*procs, '\n')) {
      int pid = 0;
      if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec == std::errc() && pid > 0) {
        pids.push_back(pid);
      }
    }
  }
  return pids;
}

// Every process still in `dir` gets SIGKILL; then the folder goes, once the
// kernel has let the last of them go.
void kill_and_remove(const stdfs::path& dir, bool unified) {
  if (dir.empty()) return;
  // The unified hierarchy kills the whole group at once; version 1 has the
  // processes listed and killed one by one below.
  if (unified) (void)write_text(dir / "cgroup.kill", "1");
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) return;
    // A number read from the list may be another process's by the time it
    // is signalled: each is held by a process descriptor first, and
    // signalled through it only if the list still names it, which it then
    // does for the process the descriptor holds.
    std::vector<std::pair<int, int>> held;
    for (const int pid : listed_pids(dir)) {
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd >= 0) held.emplace_back(pid, pidfd);
    }
    const auto still = listed_pids(dir);
    for (const auto& [pid, pidfd] : held) {
      if (std::find(still.begin(), still.end(), pid) != still.end()) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      }
      ::close(pidfd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<stdfs::path, std::string> make_folder(const stdfs::path& parent, const std::string& name) {
  const auto dir = parent / name;
  if (::mkdir(dir.c_str(), 0755) != 0) return std::unexpected(why("cannot create control group", dir));
  return dir;
}

}  // namespace

std::expected<ControlGroup, std::string> ControlGroup::create(std::string_view prefix, const Bounds& bounds) {
  const auto mounts = cgroup_mounts();
  const auto name = next_name(prefix);
  const std::string tasks = std::to_string(bounds.tasks);
  const std::string memory = std::to_string(bounds.memory_bytes);
  std::string unified_failure;
  if (const auto parent = own_folder(mounts, "")) {
    // The controllers must be handed down from the parent; a parent that
    // holds processes itself cannot hand them down (the kernel's rule for
    // the unified hierarchy), which the write then says.
    const auto handed = read_text(*parent / "cgroup.subtree_control").value_or("");
    const auto words = std::string(handed.substr(0, handed.find('\n')));
    const bool has_both = lists(words, ' ', "pids") && lists(words, ' ', "memory");
    if (has_both || write_text(*parent / "cgroup.subtree_control", "+pids +memory")) {
      auto dir = make_folder(*parent, name);
      if (dir) {
        ControlGroup group;
        group.unified_ = true;
        group.pids_dir_ = *dir;
        if (!write_text(*dir / "pids.max", tasks) || !write_text(*dir / "memory.max", memory)) {
          auto failure = why("cannot set the bounds of control group", *dir);
          return std::unexpected(std::move(failure));
        }
        // Swapped pages would escape the memory bound.
        (void)write_text(*dir / "memory.swap.max", "0");
        return group;
      }
      unified_failure = dir.error();
    } else {
      unified_failure = why("cannot hand the pids and memory controllers down in", *parent);
    }
  }
  const auto pids_parent = own_folder(mounts, "pids");
  const auto memory_parent = own_folder(mounts, "memory");
  if (!pids_parent || !memory_parent) {
    return std::unexpected(unified_failure.empty() ? std::string("no pids and memory control groups are mounted")
                                                   : unified_failure);
  }
  ControlGroup group;
  auto pids = make_folder(*pids_parent, name);
  if (!pids) return std::unexpected(pids.error());
  group.pids_dir_ = *pids;
  auto mem = make_folder(*memory_parent, name);
  if (!mem) return std::unexpected(mem.error());
  group.memory_dir_ = *mem;
  if (!write_text(group.pids_dir_ / "pids.max", tasks)) {
    return std::unexpected(why("cannot set the task bound of control group", group.pids_dir_));
  }
  if (!write_text(group.memory_dir_ / "memory.limit_in_bytes", memory)) {
    return std::unexpected(why("cannot set the memory bound of control group", group.memory_dir_));
  }
  // Present only where swap is accounted; memory plus swap, so no swap.
  (void)write_text(group.memory_dir_ / "memory.memsw.limit_in_bytes", memory);
  return group;
}

ControlGroup::ControlGroup(ControlGroup&& other) noexcept
    : unified_(other.unified_),
      pids_dir_(std::exchange(other.pids_dir_, {})),
      memory_dir_(std::exchange(other.memory_dir_, {})) {}

ControlGroup& ControlGroup::operator=(ControlGroup&& other) noexcept {
  if (this != &other) {
    remove();
    unified_ = other.unified_;
    pids_dir_ = std::exchange(other.pids_dir_, {});
    memory_dir_ = std::exchange(other.memory_dir_, {});
  }
  return *this;
}

ControlGroup::~ControlGroup() { remove(); }

void ControlGroup::remove() {
  kill_and_remove(pids_dir_, unified_);
  kill_and_remove(memory_dir_, false);
  pids_dir_.clear();
  memory_dir_.clear();
}

std::vector<std::string> ControlGroup::procs_files() const {
  std::vector<std::string> out;
  for (const auto* dir : {&pids_dir_, &memory_dir_}) {
    if (!dir->empty()) out.push_back((*dir / "cgroup.procs").string());
  }
  return out;
}

bool ControlGroup::task_bound_reached() const { return keyed_value(pids_dir_ / "pids.events", "max") > 0; }

bool ControlGroup::memory_bound_reached() const {
  if (unified_) return keyed_value(pids_dir_ / "memory.events", "oom_kill") > 0;
  return keyed_value(memory_dir_ / "memory.oom_control", "oom_kill") > 0;
}

}  // namespace kavro::proc
