#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "kernel/kernel_schema.hpp"

namespace kavro::test {

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env, const std::string& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The service starts as from a terminal whatever this program ignores or
  // blocks (a test run started in the background ignores SIGINT, and the
  // local stack's script must still catch its Ctrl-C).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

ServiceProcess::~ServiceProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void ServiceProcess::read_loop(int fd) {
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool ServiceProcess::wait_for(std::string_view text, std::chrono::seconds limit) {
  return wait_for_after(0, text, limit);
}

bool ServiceProcess::wait_for_after(std::size_t offset, std::string_view text, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  auto seen = [&] { return output_.size() >= offset && output_.find(text, offset) != std::string::npos; };
  return changed_.wait_for(lock, limit, [&] { return seen() || closed_; }) && seen();
}

void ServiceProcess::signal(int number) { ::kill(pid_, number); }

int ServiceProcess::wait_exit(std::chrono::seconds limit) {
  if (exited_) return status_;
  // The output closes when the process (and anything holding its stderr) ends.
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return closed_; })) ::kill(pid_, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string ServiceProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

HttpAnswer RawConnection::read_response() {
  auto fill = [&]() {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  };
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  HttpAnswer answer;
  const std::string head = buffer_.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  answer.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    const auto next = head.find("\r\n", line_end + 2);
    const auto line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.headers[name] = value;
    }
    line_end = next;
  }
  buffer_.erase(0, head_end + 4);
  const std::size_t length =
      answer.headers.count("content-length") ? std::stoul(answer.headers["content-length"]) : 0;
  while (buffer_.size() < length) {
    if (!fill()) return {};
  }
  answer.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return answer;
}

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

std::map<std::string, std::string> service_env(const std::filesystem::path& dir, int port, const TestDatabase& where) {
  const auto& front = db_front();
  return {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      // No environment file: the tests give every setting themselves.
      {"KAVRO_ENV_FILE", (dir / "absent.env").string()},
      {"KAVRO_CUSTOMER", "test"},
      {"MODULE_ROOT", dir.string()},
      {"SURREAL_USER", front.user},
      {"SURREAL_PASS", front.pass},
      {"SURREAL_ENDPOINT", front.endpoint},
      {"SURREAL_NAMESPACE", where.ns},
      {"SURREAL_DATABASE", where.db},
      {"MCP_BIND", "127.0.0.1:" + std::to_string(port)},
      {"MCP_OAUTH_CLIENT_ID", "kavro-test-client"},
      {"MCP_OAUTH_CLIENT_SECRET", "a-test-secret-of-at-least-32-bytes-long"},
  };
}

void admit_root_account(const TestDatabase& where, std::string_view id) {
  for (const auto& statement : root_sql(where, std::string(kernel::KERNEL_REGISTRY_TEXTS[2]))) {
    if (statement.value("status", "") == "OK") continue;
    const auto text = statement.value("result", "");
    if (text.find("already exists") == std::string::npos) throw std::runtime_error("registry user form: " + text);
  }
  const std::string user = "user:" + std::string(id);
  expect_ok(root_sql(where, "UPDATE " + user + " SET name = '" + std::string(id) +
                                "', home_module = module:root, root_subject = '" + user +
                                "', module_incarnation = module:root.incarnation;"));
}

}  // namespace kavro::test
