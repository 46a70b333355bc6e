#include "proc/detail/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro::proc::detail {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

[[noreturn]] void child_fail(int status_fd, int err) {
  // Tell the parent why exec failed through the close-on-exec pipe.
  [[maybe_unused]] auto n = ::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// The child runs in this process's memory until it execs (a fork would copy
// the page tables of a large parent and make both sides fault on every page
// they write afterwards), so it only reads what the parent prepared and only
// makes system calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the parent's
  ChildFds fds;
  int status_fd = -1;
  pid_t parent = 0;
  bool limit_address_space = false;
  rlim_t address_space = 0;
  bool no_core = false;
  bool limit_file_size = false;
  rlim_t file_size = 0;
  bool limit_data_size = false;
  rlim_t data_size = 0;
  const char* const* control_groups = nullptr;
  std::size_t control_group_count = 0;
};

#if !defined(__SANITIZE_THREAD__)
constexpr std::size_t kChildStackSize = 64 * 1024;
#endif

int child_main(void* arg) {
  const auto& s = *static_cast<const ChildSetup*>(arg);
  // Handlers are this process's code: back to the defaults before any signal
  // can arrive. Every signal this process ignores starts at its default too
  // (a program started as a shell's background job ignores SIGINT and
  // SIGQUIT, and would hand that on), so the child behaves as when started
  // from a terminal. The calls the kernel refuses (SIGKILL, SIGSTOP, the C
  // library's own signals) change nothing.
  struct sigaction reset {};
  reset.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &reset, nullptr);
  ::setpgid(0, 0);
  // A child must not outlive a crashed parent: servers and builds would be
  // left holding ports and locks.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s.parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int devnull = ::open("/dev/null", O_RDWR);
  const int targets[3] = {s.fds.in >= 0 ? s.fds.in : devnull, s.fds.out >= 0 ? s.fds.out : devnull,
                          s.fds.err >= 0 ? s.fds.err : devnull};
  for (int i = 0; i < 3; ++i) {
    if (::dup2(targets[i], i) < 0) child_fail(s.status_fd, errno);
  }
  // Only the three standard streams and the status pipe stay open.
  const auto sp = static_cast<unsigned>(s.status_fd);
  if (sp > 3) ::close_range(3, sp - 1, 0);
  ::close_range(sp + 1, ~0U, 0);
  if (s.cwd != nullptr && ::chdir(s.cwd) != 0) child_fail(s.status_fd, errno);
  for (std::size_t i = 0; i < s.control_group_count; ++i) {
    // "0" moves the writer itself.
    const int procs = ::open(s.control_groups[i], O_WRONLY | O_CLOEXEC);
    if (procs < 0) child_fail(s.status_fd, errno);
    if (::write(procs, "0", 1) != 1) child_fail(s.status_fd, errno);
    ::close(procs);
  }
  if (s.limit_address_space) {
    const struct rlimit bound { s.address_space, s.address_space };
    if (::setrlimit(RLIMIT_AS, &bound) != 0) child_fail(s.status_fd, errno);
  }
  if (s.limit_file_size) {
    const struct rlimit bound { s.file_size, s.file_size };
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) child_fail(s.status_fd, errno);
  }
  if (s.no_core) {
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_CORE, &none) != 0) child_fail(s.status_fd, errno);
  }
  if (s.limit_data_size) {
    const struct rlimit bound { s.data_size, s.data_size };
    if (::setrlimit(RLIMIT_DATA, &bound) != 0) child_fail(s.status_fd, errno);
  }
  ::execve(s.path, s.argv, s.envp);
  child_fail(s.status_fd, errno);
}

// Every child starts from a thread that lasts as long as the program: the
// kernel sends a child's parent-death signal when the thread that started
// it ends, not the program, so a child started from a pool's thread or a
// thread of a request would die with that thread. A starting thread takes
// one start at a time, for as long as the child takes to exec; more are
// made, up to one per core (at most 8), while every one is busy.
class Starter {
 public:
  // This process's starter. A copy of the program made by fork has no
  // thread of the parent's, and gets a starter of its own.
  static Starter& get() {
    static std::atomic<Starter*> current{nullptr};
    Starter* starter = current.load();
    while (starter == nullptr || starter->owner_ != ::getpid()) {
      // Never freed: its threads run until the program ends, and a copy
      // made by fork must not touch the locks of its parent's starter.
      auto* made = new Starter;
      if (current.compare_exchange_strong(starter, made)) return *made;
      delete made;
    }
    return *starter;
  }

  // Runs `start` on a starting thread and waits for it.
  pid_t run(const std::function<pid_t()>& start) {
    Job job{&start};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    if (idle_ == 0 && threads_ < most_) {
      ++threads_;
      begin_thread();
    }
    wake_.notify_one();
    job_done_.wait(lock, [&job] { return job.done; });
    errno = job.error;
    return job.pid;
  }

 private:
  struct Job {
    const std::function<pid_t()>* start;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Starter() : owner_(::getpid()), most_(std::clamp(std::thread::hardware_concurrency(), 1U, 8U)) {}

  void begin_thread() {
    // No signal is ever handled on a starting thread, and a child started
    // from one begins with every signal blocked until it has reset its
    // handlers.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { serve(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      const pid_t pid = (*job->start)();
      const int error = errno;
      lock.lock();
      job->pid = pid;
      job->error = error;
      job->done = true;
      job_done_.notify_all();
    }
  }

  const pid_t owner_;
  const unsigned most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable job_done_;
  std::deque<Job*> jobs_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

}  // namespace

std::expected<std::string, Error> resolve_program(const std::string& program, std::string_view path_list) {
  if (program.empty()) return std::unexpected(Error{Errc::kNotFound, "empty program name"});
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return std::unexpected(Error{Errc::kNotFound, program + ": not an executable file"});
  }
  while (true) {
    const auto colon = path_list.find(':');
    auto dir = path_list.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      candidate.append("/").append(program);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::unexpected(Error{Errc::kNotFound, program + ": not found on PATH"});
}

std::expected<int, Error> spawn(const Command& command, ChildFds fds) {
  const auto path_env = get_env(command.env, "PATH");
  auto resolved = resolve_program(command.program, path_env ? *path_env : std::string_view{"/usr/bin:/bin"});
  if (!resolved) return std::unexpected(resolved.error());

  std::vector<std::string> env_strings;
  env_strings.reserve(command.env.size());
  for (const auto& [k, v] : command.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings;
  arg_strings.push_back(command.program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string cwd = command.cwd ? command.cwd->string() : std::string{};
  std::vector<const char*> control_groups;
  for (const auto& file : command.limits.control_groups) control_groups.push_back(file.c_str());

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(Error{Errc::kSpawnFailed, std::string("pipe: ") + std::strerror(errno)});
  }
  ChildSetup setup{.path = resolved->c_str(),
                   .argv = argv.data(),
                   .envp = envp.data(),
                   .cwd = cwd.empty() ? nullptr : cwd.c_str(),
                   .fds = fds,
                   .status_fd = status_pipe[1],
                   .parent = ::getpid(),
                   .limit_address_space = command.limits.address_space.has_value(),
                   .address_space = static_cast<rlim_t>(command.limits.address_space.value_or(0)),
                   .no_core = command.limits.no_core,
                   .limit_file_size = command.limits.file_size.has_value(),
                   .file_size = static_cast<rlim_t>(command.limits.file_size.value_or(0)),
                   .limit_data_size = command.limits.data_size.has_value(),
                   .data_size = static_cast<rlim_t>(command.limits.data_size.value_or(0)),
                   .control_groups = control_groups.data(),
                   .control_group_count = control_groups.size()};
  // Every signal stays blocked until the child has reset its handlers (the
  // starter's thread blocks them all): a handler of this process must never
  // run on the child's side of the shared memory.
  const pid_t pid = Starter::get().run([&setup] {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime (g++ 12) loses the locks the spawning thread
    // holds once a child has run in this process's memory, and then reports
    // every later access under them as a race. Its build starts the child as
    // a copy instead, through the fork the runtime knows, so the reports
    // left are real.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(child_main(&setup));
    return child;
#else
    const auto stack = std::make_unique_for_overwrite<std::byte[]>(kChildStackSize);
    return ::clone(child_main, stack.get() + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
#endif
  });
#if defined(__SANITIZE_THREAD__)
  constexpr const char* kStartCall = "fork";
#else
  constexpr const char* kStartCall = "clone";
#endif
  const int start_errno = errno;
  ::close(status_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    return std::unexpected(Error{Errc::kSpawnFailed, std::string(kStartCall) + ": " + std::strerror(start_errno)});
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == sizeof child_errno) {
    int status;
    ::waitpid(pid, &status, 0);
    return std::unexpected(Error{Errc::kSpawnFailed, *resolved + ": " + std::strerror(child_errno)});
  }
  return pid;
}

}  // namespace kavro::proc::detail
