#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <stdexcept>

#include "kernel/kernel_schema.hpp"
#include "proc/command.hpp"
#include "run_mark.hpp"

namespace kavro::test {

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env, const std::string& cwd, Output output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started as every child of the product is: its own process group, every
  // signal at its default (a test run started in the background ignores
  // SIGINT, and the local stack's script must still catch its Ctrl-C), only
  // the standard streams open, and killed when this process ends, however
  // it ends: a test that crashes or is killed at its time-out takes the
  // service with it.
  proc::Command command;
  command.program = program;
  command.args = args;
  for (const auto& [name, value] : env) command.env.emplace_back(name, value);
  pass_on_run_mark(command.env);
  if (!cwd.empty()) command.cwd = cwd;
  auto child = proc::ChildProcess::spawn_to(command, fds[1]);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + program + ": " + child.error().detail);
  }
  child_ = std::move(*child);
  pid_ = child_.pid();
  // Opened while the child is surely unreaped: the descriptor names this
  // process and no later holder of its number.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot hold " + program + " by a pidfd: " + std::strerror(errno));
  }
  if (output == Output::kUnread) {
    ::close(fds[0]);
    std::lock_guard lock(mutex_);
    closed_ = true;
    return;
  }
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

ServiceProcess::~ServiceProcess() {
  // Its whole process group, and the child reaped.
  if (!exited_) child_.stop(SIGKILL, std::chrono::milliseconds(0));
  if (reader_.joinable()) reader_.join();
  ::close(pidfd_);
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
  // The whole line: a read may end inside it, and callers go on to check
  // what the rest of the line says. Output that ends without a newline
  // counts once the process has closed it.
  auto seen = [&] {
    if (output_.size() < offset) return false;
    const auto at = output_.find(text, offset);
    return at != std::string::npos && (closed_ || output_.find('\n', at + text.size()) != std::string::npos);
  };
  return changed_.wait_for(lock, limit, [&] { return seen() || closed_; }) && seen();
}

// Through the pidfd: once the process was waited for, its pid may be
// another program's, and a signal then reaches nothing.
void ServiceProcess::signal(int number) { (void)::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0); }

int ServiceProcess::wait_exit(std::chrono::seconds limit) {
  if (exited_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (reader_.joinable()) {
    // The output closes when the process (and anything holding its stderr) ends.
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return closed_; });
  }
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited_) {
    child_.stop(SIGKILL, std::chrono::milliseconds(0));
    record_end();
  }
  return status_;
}

bool ServiceProcess::ended() {
  if (exited_) return true;
  if (child_.running()) return false;
  record_end();
  return true;
}

void ServiceProcess::record_end() {
  // stop() on a child already waited for only reads its exit status.
  const int signal = child_.term_signal();
  status_ = signal != 0 ? 128 + signal : child_.stop(SIGKILL, std::chrono::milliseconds(0));
  exited_ = true;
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

std::size_t RawConnection::receive_at_least(std::size_t bytes) {
  char buf[4096];
  while (buffer_.size() < bytes) {
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return buffer_.size();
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
  const std::size_t length = answer.headers.count("content-length") ? std::stoul(answer.headers["content-length"]) : 0;
  while (buffer_.size() < length) {
    if (!fill()) return {};
  }
  answer.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return answer;
}

namespace {

// The lowest port the kernel hands out itself (binds to 0, outgoing
// connections).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}

bool bindable(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

int kernel_chosen_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Reserved ports' lock descriptors. The oldest are let go once many are
// held: by then its test has long bound the port or ended.
std::mutex g_ports_mutex;
std::deque<int> g_port_locks;
constexpr std::size_t kHeldPortLocks = 256;

}  // namespace

int reserve_port(bool for_the_program) {
  // A port the kernel picked for a bind to 0 is in its ephemeral range, which
  // every outgoing connection on the machine draws from too: one may take it
  // before the program under test binds it. Below that range only explicit
  // binds compete, and a lock file per port keeps the test programs of every
  // checkout from choosing the same one.
  const int low = ephemeral_low();
  constexpr int kFirst = 10000;
  if (low - kFirst < 1000) return kernel_chosen_port();
  const auto dir = port_reservations();
  std::random_device rd;
  const int span = low - kFirst;
  const int start = static_cast<int>(rd() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = kFirst + (start + i) % span;
    const auto file = dir / (std::to_string(port) + ".lock");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(g_ports_mutex);
    if (!for_the_program) {
      g_port_locks.push_back(fd);
      if (g_port_locks.size() > kHeldPortLocks) {
        ::close(g_port_locks.front());
        g_port_locks.pop_front();
      }
    }
    // A port for the program's lifetime keeps its descriptor open until exit.
    return port;
  }
  return kernel_chosen_port();
}

int free_port() { return reserve_port(false); }

std::filesystem::path port_reservations() {
  auto dir = std::filesystem::path(test_temp_base()) / "kavro-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 01777);
  return dir;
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
