#pragma once
// A small loopback HTTP server that serves the bare repositories below one
// directory through `git http-backend` (CGI), behind Basic authentication:
// a request without the right user and password gets 401, a push by the
// read-only user 403. Each connection is answered and closed in turn. In its
// TLS mode it speaks HTTPS with a certificate made by the real openssl
// program, under a host name the test maps to 127.0.0.1.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::module_git::testing {

// A self-signed certificate and key for the DNS names in `names` (each also
// trusted as its own CA: git is pointed at cert.pem through GIT_SSL_CAINFO),
// written as dir/cert.pem and dir/key.pem by the openssl program. Throws when
// openssl fails.
void make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& names);

class GitHttpServer {
 public:
  struct Account {
    std::string user;
    std::string password;
    bool may_push = true;
  };

  struct Tls {
    std::filesystem::path certificate;  // PEM chain
    std::filesystem::path key;          // PEM key
    std::string host;                   // the name url() uses, e.g. "packs.example.test"
  };

  // Serves `project_root`; with no accounts every request is anonymous.
  GitHttpServer(std::filesystem::path project_root, std::vector<Account> accounts,
                std::optional<Tls> tls = std::nullopt);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>/<name>", or "https://<tls host>:<port>/<name>"
  [[nodiscard]] std::string url(const std::string& name) const;
  // Every request line and header block received, for checks that a secret
  // never travelled where it should not.
  [[nodiscard]] std::string transcript() const;
  // Runs on the server's thread as each request arrives, before it is
  // answered: lets a test act while a client waits on the remote.
  void on_request(std::function<void(std::string_view request_head)> hook);

 private:
  struct Connection;
  struct TlsContext;
  void serve();
  void answer(Connection& connection);

  std::filesystem::path project_root_;
  std::vector<Account> accounts_;
  std::optional<Tls> tls_;
  std::unique_ptr<TlsContext> tls_context_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex transcript_mutex_;
  std::string transcript_;
  std::function<void(std::string_view)> hook_;
  std::thread thread_;
};

}  // namespace kavro::module_git::testing
