#include "proc/detail/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kavro::proc::detail {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Everything the child reads, made before it starts: it shares this
// process's memory until it has exec'd, so it must not allocate.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay
  ChildFds fds;
  pid_t parent = 0;
  int error = 0;  // set by the child when it cannot exec
};

[[noreturn]] void child_fail(ChildPlan& plan, int err) {
  // The parent is suspended until this exits and sees the write.
  plan.error = err;
  ::_exit(127);
}

int child_main(void* arg) {
  auto& plan = *static_cast<ChildPlan*>(arg);
  ::setpgid(0, 0);
  // A child must not outlive a crashed parent: servers and builds would be
  // left holding ports and locks.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);
  // A handler of the parent must never run here, on the parent's memory:
  // every caught signal goes back to its default before any is unblocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool caught = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (caught) ::sigaction(sig, &dfl, nullptr);
  }
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int devnull = ::open("/dev/null", O_RDWR);
  const int targets[3] = {plan.fds.in >= 0 ? plan.fds.in : devnull, plan.fds.out >= 0 ? plan.fds.out : devnull,
                          plan.fds.err >= 0 ? plan.fds.err : devnull};
  for (int i = 0; i < 3; ++i) {
    if (::dup2(targets[i], i) < 0) child_fail(plan, errno);
  }
  // Only the three standard streams stay open.
  ::close_range(3, ~0U, 0);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan, errno);
}

// The child's own stack while it shares our memory; untouched pages cost
// nothing.
constexpr std::size_t kChildStackSize = std::size_t{256} << 10;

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

  ChildPlan plan;
  plan.program = resolved->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.fds = fds;
  plan.parent = ::getpid();

  void* stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    return std::unexpected(Error{Errc::kSpawnFailed, std::string("mmap: ") + std::strerror(errno)});
  }
  // The child shares this process's memory and stops it until exec, so no
  // page table is copied however large this process is. Signals stay
  // blocked until the child has put every handler back to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStackSize);
  if (pid < 0) {
    return std::unexpected(Error{Errc::kSpawnFailed, std::string("clone: ") + std::strerror(clone_errno)});
  }
  if (plan.error != 0) {
    int status;
    ::waitpid(pid, &status, 0);
    return std::unexpected(Error{Errc::kSpawnFailed, *resolved + ": " + std::strerror(plan.error)});
  }
  return pid;
}

}  // namespace kavro::proc::detail
