/*
 * Answers git's HTTP requests by running git http-backend on them. The constructor binds a
 * loopback port and starts a thread in serve(), which accepts a connection, does the TLS handshake
 * if there is a context, and calls answer(). That reads the request, checks the account, gives the
 * CGI program its environment and standard input, and turns the output into a response.
 * Connections are handled one at a time, so a slow client or hook holds up the next. Test threads
 * share the transcript and the hook with the server under transcript_mutex_.
 */
#include "git_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec/base64.hpp"
#include "proc/process_runner.hpp"

namespace kavro::module_git::testing {
namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 may be, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// One accepted connection, plain or inside TLS.
struct GitHttpServer::Connection {
  // Not owned: the destructor releases only the TLS state, and serve() closes the descriptor
  // afterwards.
  int fd = -1;
  SSL* ssl = nullptr;

  ~Connection() {
    if (ssl != nullptr) {
      // Sends the TLS closing alert, so the descriptor must still be open here.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  // Blocks until some bytes arrive and appends them; false means the peer closed or the read
  // failed, and callers then drop the request.
  bool read_some(std::string& buffer) {
    char chunk[65536];
    const long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // One write may take only part of the bytes, so it repeats with the rest. A failed write ends it
  // silently: the client has gone and nobody is left to tell.
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                    : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Each line in extra_headers must bring its own CRLF, because the next header follows directly.
  void send_status(int status, std::string_view reason, std::string_view extra_headers = {}) {
    send_all("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra_headers) +
             "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }
};

struct GitHttpServer::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

void make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::string san;
  // Two names a.test and b.test give "DNS:a.test,DNS:b.test".
  for (const auto& name : names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  proc::Command cmd;
  cmd.program = "openssl";
  cmd.args = {"req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:P-256",
              "-nodes",
              "-days",
              "1",
              "-subj",
              "/CN=kavro-test",
              "-addext",
              "subjectAltName=" + san,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-keyout",
              (dir / "key.pem").string(),
              "-out",
              (dir / "cert.pem").string()};
  cmd.env = proc::base_environment();
  auto out = proc::run(cmd);
  if (!out || !out->success()) throw std::runtime_error("openssl could not make a test certificate");
}

GitHttpServer::GitHttpServer(std::filesystem::path project_root, std::vector<Account> accounts, std::optional<Tls> tls)
    : project_root_(std::move(project_root)), accounts_(std::move(accounts)), tls_(std::move(tls)) {
  if (tls_) {
    // OpenSSL writes with write(2), not send(MSG_NOSIGNAL): a client that
    // went away mid-answer must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    tls_context_ = std::make_unique<TlsContext>();
    tls_context_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_context_->ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_context_->ctx, tls_->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_context_->ctx, tls_->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test certificate");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below, so servers of
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and the TLS context at once.
  thread_ = std::thread([this] { serve(); });
}

GitHttpServer::~GitHttpServer() {
  // The flag is set before the shutdown wakes poll, so the thread sees it and leaves. The
  // descriptor is closed only after the join, when the thread can no longer use its number. The
  // join also waits for a request still being answered.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string GitHttpServer::url(const std::string& name) const {
  if (tls_) return "https://" + tls_->host + ":" + std::to_string(port_) + "/" + name;
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string GitHttpServer::transcript() const {
  std::lock_guard lock(transcript_mutex_);
  return transcript_;
}

void GitHttpServer::on_request(std::function<void(std::string_view)> hook) {
  // A request that has already copied the old hook still runs that one.
  std::lock_guard lock(transcript_mutex_);
  hook_ = std::move(hook);
}

void GitHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits without a timeout; a new connection or the destructor's shutdown wakes it. An
    // interrupted call comes back here through the loop test.
    if (::poll(&p, 1, -1) <= 0) continue;
    if (stopping_ || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // The inner scope ends the Connection, and with it the TLS session, before the descriptor is
      // closed below.
      Connection connection{fd, nullptr};
      if (tls_context_) {
        connection.ssl = SSL_new(tls_context_->ctx);
        SSL_set_fd(connection.ssl, fd);
        // A client that rejects the certificate ends up here. The thread's OpenSSL error queue is
        // emptied so that old errors do not confuse the next connection, and the exchange leaves a
        // null pointer so the destructor does not free the session again. The continue skips the
        // close below, so this branch has its own.
        if (SSL_accept(connection.ssl) != 1) {
          ERR_clear_error();
          SSL_free(std::exchange(connection.ssl, nullptr));
          ::close(fd);
          continue;
        }
      }
      answer(connection);
    }
    ::close(fd);
  }
}

void GitHttpServer::answer(Connection& connection) {
  std::string buffer;
  std::size_t header_end;
  // The header block may arrive in several pieces. A client that closes before the blank line gets
  // no answer and leaves no transcript entry.
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!connection.read_some(buffer)) return;
  }
  const std::string head = buffer.substr(0, header_end);
  // A read may have gone past the headers; those bytes are the start of the body.
  std::string body = buffer.substr(header_end + 4);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(transcript_mutex_);
    transcript_ += head + "\n\n";
    // Copied under the lock but called after it is released, so a hook may itself call
    // transcript() or on_request() without deadlock.
    hook = hook_;
  }
  if (hook) hook(head);
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  {
    const auto line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The target lies between the first and the last space: "GET /a.git/info/refs HTTP/1.1" gives
    // "/a.git/info/refs".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    method = request_line.substr(0, sp1);
    target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      auto next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(at, next - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // For a value of spaces alone the search gives npos, and the erase leaves an empty string.
        value.erase(0, value.find_first_not_of(' '));
        headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      at = next + 2;
    }
  }
  // Names were stored in lower case, so callers must ask in lower case. The first of several equal
  // headers wins, and an absent one reads as empty.
  auto header = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  };
  // The body: a length, or chunks.
  if (lower(header("transfer-encoding")) == "chunked") {
    // Git sends chunks when a body outgrows its post buffer. For "4\r\nwxyz\r\n0\r\n\r\n" the
    // first size line ends at 1, so 1 + 2 + 4 + 2 = 9 bytes are needed, "wxyz" is kept and at
    // becomes 9; the chunk of size 0 there ends the loop.
    std::string raw = std::move(body), decoded;
    std::size_t at = 0;
    while (true) {
      std::size_t line_end;
      while ((line_end = raw.find("\r\n", at)) == std::string::npos) {
        if (!connection.read_some(raw)) return;
      }
      const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
      while (raw.size() < line_end + 2 + size + 2) {
        if (!connection.read_some(raw)) return;
      }
      decoded.append(raw, line_end + 2, size);
      at = line_end + 2 + size + 2;
      if (size == 0) break;
    }
    body = std::move(decoded);
  } else if (const std::string length = header("content-length"); !length.empty()) {
    const std::size_t want = std::stoul(length);
    while (body.size() < want) {
      if (!connection.read_some(body)) return;
    }
  }

  const auto query_at = target.find('?');
  const std::string path = target.substr(0, query_at);
  const std::string query = query_at == std::string::npos ? "" : target.substr(query_at + 1);
  // A push comes as two requests, a GET of info/refs naming the service in its query and a POST to
  // a path ending in it. Both must match, or a read-only user would be turned away only halfway.
  const bool push = query.find("service=git-receive-pack") != std::string::npos || path.ends_with("/git-receive-pack");
  // http-backend accepts pushes by default only when REMOTE_USER is set, so this name lets them
  // through when there are no accounts.
  std::string remote_user = "anonymous";
  if (!accounts_.empty()) {
    const std::string auth = header("authorization");
    const Account* who = nullptr;
    if (auth.starts_with("Basic ")) {
      auto decoded = codec::base64_decode(auth.substr(6));
      if (decoded) {
        const std::string pair = *decoded;
        for (const auto& a : accounts_) {
          // Compares the whole "user:password" text, so a colon inside the password does no harm.
          if (pair == a.user + ":" + a.password) who = &a;
        }
      }
    }
    if (who == nullptr) {
      // Git first asks without credentials; this header makes it repeat the request with them.
      connection.send_status(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"git\"\r\n");
      return;
    }
    if (push && !who->may_push) {
      connection.send_status(403, "Forbidden");
      return;
    }
    remote_user = who->user;
  }

  proc::Command cgi;
  cgi.program = "git";
  cgi.args = {"http-backend"};
  cgi.env = proc::base_environment();
  proc::set_env(cgi.env, "GIT_PROJECT_ROOT", project_root_.string());
  // Without this, http-backend serves only repositories that hold a git-daemon-export-ok file.
  proc::set_env(cgi.env, "GIT_HTTP_EXPORT_ALL", "1");
  // This and the next setting keep the machine's and the user's git configuration from changing
  // results.
  proc::set_env(cgi.env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(cgi.env, "GIT_CONFIG_GLOBAL", "/dev/null");
  proc::set_env(cgi.env, "PATH_INFO", path);
  proc::set_env(cgi.env, "REQUEST_METHOD", method);
  proc::set_env(cgi.env, "QUERY_STRING", query);
  proc::set_env(cgi.env, "REMOTE_USER", remote_user);
  proc::set_env(cgi.env, "REMOTE_ADDR", "127.0.0.1");
  proc::set_env(cgi.env, "CONTENT_TYPE", header("content-type"));
  // Counted from the body as read, because a chunked request carries no length of its own. It must
  // come before the body is moved into stdin_data.
  proc::set_env(cgi.env, "CONTENT_LENGTH", std::to_string(body.size()));
  // Git may compress a request body with gzip. It is passed on as received, and http-backend
  // unpacks it when told the encoding.
  if (const std::string enc = header("content-encoding"); !enc.empty())
    proc::set_env(cgi.env, "HTTP_CONTENT_ENCODING", enc);
  // Carries the client's wish for a newer protocol version, which git reads from GIT_PROTOCOL.
  if (const std::string proto = header("git-protocol"); !proto.empty()) proc::set_env(cgi.env, "GIT_PROTOCOL", proto);
  cgi.stdin_data = std::move(body);
  cgi.output_cap = std::size_t{256} << 20;
  auto ran = proc::run(cgi);
  if (!ran || !ran->success()) {
    // The client is told only "500"; the test's output says why.
    const std::string why = !ran             ? "could not start: " + ran.error().detail
                            : ran->timed_out ? std::string("timed out")
                                             : "ended with status " + std::to_string(ran->exit_code) + ", signal " +
                                                   std::to_string(ran->term_signal) + ": " + ran->err;
    std::fprintf(stderr, "git http server: git http-backend for %s %s %s\n", method.c_str(), path.c_str(), why.c_str());
    connection.send_status(500, "Internal Server Error");
    return;
  }
  const std::string& out = ran->out;
  // The CGI headers may end in CRLF or bare LF line breaks, so the blank line is 4 or 2 characters
  // long. With neither found, all output counts as headers and the body is empty.
  auto split = out.find("\r\n\r\n");
  std::size_t skip = 4;
  if (split == std::string::npos) {
    split = out.find("\n\n");
    skip = 2;
  }
  const std::string cgi_head = out.substr(0, split);
  const std::string cgi_body = split == std::string::npos ? "" : out.substr(split + skip);
  std::string status_line = "200 OK";
  std::string response_headers;
  std::size_t at = 0;
  while (at < cgi_head.size()) {
    auto next = cgi_head.find('\n', at);
    if (next == std::string::npos) next = cgi_head.size();
    std::string line = cgi_head.substr(at, next - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // CGI gives its status as a header, which HTTP wants in the first line: "Status: 404 Not
    // Found" becomes "404 Not Found". Without one the answer stays 200.
    if (lower(line).starts_with("status:")) {
      status_line = line.substr(7);
      status_line.erase(0, status_line.find_first_not_of(' '));
    } else if (!line.empty()) {
      response_headers += line + "\r\n";
    }
    at = next + 1;
  }
  connection.send_all("HTTP/1.1 " + status_line + "\r\n" + response_headers + "Content-Length: " +
                      std::to_string(cgi_body.size()) + "\r\nConnection: close\r\n\r\n" + cgi_body);
}

}  // namespace kavro::module_git::testing
