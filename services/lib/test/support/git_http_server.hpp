#pragma once
// A small loopback HTTP server that serves the bare repositories below one
// directory through `git http-backend` (CGI), behind Basic authentication:
// a request without the right user and password gets 401, a push by the
// read-only user 403. Each connection is answered and closed in turn.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::module_git::testing {

class GitHttpServer {
 public:
  struct Account {
    std::string user;
    std::string password;
    bool may_push = true;
  };

  // Serves `project_root`; with no accounts every request is anonymous.
  GitHttpServer(std::filesystem::path project_root, std::vector<Account> accounts);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>/<name>"
  [[nodiscard]] std::string url(const std::string& name) const;
  // Every request line and header block received, for checks that a secret
  // never travelled where it should not.
  [[nodiscard]] std::string transcript() const;
  // Runs on the server's thread as each request arrives, before it is
  // answered: lets a test act while a client waits on the remote.
  void on_request(std::function<void(std::string_view request_head)> hook);

 private:
  void serve();
  void answer(int fd);

  std::filesystem::path project_root_;
  std::vector<Account> accounts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex transcript_mutex_;
  std::string transcript_;
  std::function<void(std::string_view)> hook_;
  std::thread thread_;
};

}  // namespace kavro::module_git::testing
