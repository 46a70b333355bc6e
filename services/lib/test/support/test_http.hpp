#pragma once
// A blocking HTTP/1.1 client for tests that need to see raw answers (status,
// headers, bodies) from a server on loopback. Not for product code.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::test {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A hang guard: past this with no answer, the call fails as a transport
  // failure; zero waits as long as the server takes.
  std::chrono::seconds answer_within{0};
};

// One request on a fresh connection. Throws std::runtime_error on a transport
// failure (a test failure, not an answer).
HttpAnswer http_call(int port, const HttpCall& call);

// Many requests over one keep-alive connection.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  HttpAnswer call(const HttpCall& call);

 private:
  struct Impl;
  Impl* impl_;
};

std::string basic_auth(std::string_view user, std::string_view pass);

}  // namespace kavro::test
