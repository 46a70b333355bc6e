#include "proc/detail/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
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

[[noreturn]] void child_fail(int status_fd, int err) {
  // Tell the parent why exec failed through the close-on-exec pipe.
  [[maybe_unused]] auto n = ::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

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

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(Error{Errc::kSpawnFailed, std::string("pipe: ") + std::strerror(errno)});
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(Error{Errc::kSpawnFailed, std::string("fork: ") + std::strerror(err)});
  }
  if (pid == 0) {
    ::close(status_pipe[0]);
    ::setpgid(0, 0);
    // A child must not outlive a crashed parent: servers and builds would be
    // left holding ports and locks.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);

    const int devnull = ::open("/dev/null", O_RDWR);
    const int targets[3] = {fds.in >= 0 ? fds.in : devnull, fds.out >= 0 ? fds.out : devnull,
                            fds.err >= 0 ? fds.err : devnull};
    for (int i = 0; i < 3; ++i) {
      if (::dup2(targets[i], i) < 0) child_fail(status_pipe[1], errno);
    }
    // Only the three standard streams and the status pipe stay open.
    const auto sp = static_cast<unsigned>(status_pipe[1]);
    if (sp > 3) ::close_range(3, sp - 1, 0);
    ::close_range(sp + 1, ~0U, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(status_pipe[1], errno);
    ::execve(resolved->c_str(), argv.data(), envp.data());
    child_fail(status_pipe[1], errno);
  }
  ::close(status_pipe[1]);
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
