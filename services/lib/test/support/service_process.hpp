#pragma once
// A built program as a child process of a test: a chosen environment, its
// stderr (where the log goes) read line by line, waits on lines that appear,
// signals, and the exit status. It runs in a process group of its own and
// dies with the test program, however that ends; dropping it kills the
// group.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db_front.hpp"
#include "proc/child_process.hpp"
#include "test_http.hpp"

namespace kavro::test {

class ServiceProcess {
 public:
  // kUnread: stdout and stderr go to a pipe whose reading end is closed at
  // once, as a log reader that went away leaves it; every write the program
  // makes there fails. Nothing can be waited for in the output then.
  enum class Output { kRead, kUnread };
  ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd, Output output = Output::kRead);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until a line containing `text` has been written; false when the
  // process ended or `limit` ran out first.
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(180));
  // The same, for text written after the first `offset` bytes of output
  // (output().size() taken before the step that should cause it).
  bool wait_for_after(std::size_t offset, std::string_view text,
                      std::chrono::seconds limit = std::chrono::seconds(180));
  // Sends `number` to the program alone (not its group) while it is this
  // handle's: nothing once it was waited for.
  void signal(int number);
  // The exit status (128 + signal when killed); kills it after `limit`.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(180));
  // Whether the process has ended (reaping it if so), without waiting.
  bool ended();
  std::string output() const;
  [[nodiscard]] int pid() const { return pid_; }

 private:
  void read_loop(int fd);
  void record_end();
  proc::ChildProcess child_;
  int pid_ = -1;
  int pidfd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
  bool exited_ = false;
  int status_ = -1;
};

// One raw client connection to 127.0.0.1, for requests sent in pieces
// and pipelined requests.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Reads until at least `bytes` have come (head and body alike) or the
  // connection ends; how many came. Dropping the connection then leaves
  // the rest of the answer unread, as a closed browser tab does.
  std::size_t receive_at_least(std::size_t bytes);
  // The next response (content-length bodies only); status 0 when the
  // connection closed before a whole response arrived.
  HttpAnswer read_response();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The settings that start the service on 127.0.0.1:`port` against `where`
// on the shared front, with `dir` as module root and no environment file.
std::map<std::string, std::string> service_env(const std::filesystem::path& dir, int port, const TestDatabase& where);

// A free loopback port for a program a test starts: outside the range the
// kernel hands out for outgoing connections, and reserved against the test
// programs running beside this one (for a good while; `for_the_program`:
// until this process exits).
int reserve_port(bool for_the_program);
int free_port();
// The folder of those reservations, one lock file per port held by an
// flock: scripts/run-local.sh run by a test (KAVRO_PORT_RESERVATIONS) takes
// the ports it chooses through it too.
std::filesystem::path port_reservations();

// Gives `where` (a root module's database with the kernel and module:root)
// the registry's form of the account table, and stamps account `id` the way
// a sign-in at the root does, so tool calls admit it to the root module.
void admit_root_account(const TestDatabase& where, std::string_view id);

}  // namespace kavro::test
