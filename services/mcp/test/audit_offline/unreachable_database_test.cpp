// The texts the database client gives when the database cannot be reached,
// and what a tool's client reads instead: a listener that refuses, one that
// accepts and never answers, and the front itself stopped under a cached
// connection. The last test stops this program's front, so it runs last.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_rows.hpp"
#include "audit/database_explanation.hpp"
#include "db/connection.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "http/http_client.hpp"
#include "run_awaitable.hpp"

namespace kavro::audit {
namespace {

// A loopback socket that listens; the kernel completes connections into its
// backlog and nobody ever reads from them.
class SilentListener {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one. That is why
  // getsockname has to follow bind: it reads back which port was given.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(); }
  // Can be called more than once: the descriptor is set to -1 after the first call, so the
  // destructor does nothing for a listener a test has already closed.
  void close() {
    // The leading colons are needed, as a plain close would name this member function.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends the smallest statement there is and returns the text of its failure. A success becomes a
// text that none of the expectations match, so it shows up as a failed check.
std::string query_failure(const db::DbClient& client) {
  auto result = test::run(db::query_statement(db::QueryBindings(client, "RETURN 1;")));
  if (result) return "unexpected success";
  return result.error().text();
}

// The HTTP client is passed in so that a test can choose its own timeout. A client that cannot be
// built throws, which keeps a setup failure from being taken for the request failure under test.
db::DbClient bearer_client(int port, std::shared_ptr<http::HttpClient> http) {
  auto client = db::make_client("http://127.0.0.1:" + std::to_string(port), "acme", "main", "", "", std::nullopt,
                                std::move(http), "not-a-web-token");
  if (!client) throw std::runtime_error(client.error().text());
  return std::move(*client);
}

// Turns the raw failure into the text a tool's client reads. Each call also checks that an
// unreachable database is not recorded as a failed sign-in, for the scope's flag must stay unset.
std::string explained(const std::string& failure) {
  McpRequestScope scope;
  auto out = explain_database_error(std::unexpected(failure), &scope);
  EXPECT_FALSE(scope.database_auth_failed) << failure;
  return out ? std::string("success?") : out.error().text;
}

TEST(UnreachableDatabase, RefusingListener) {
  // Listening first and closing again yields a port that was free a moment ago and now has no
  // listener, so connecting to it is refused.
  SilentListener closed;
  const int port = closed.port();
  closed.close();
  const auto failure = query_failure(bearer_client(port, http::shared_http_client()));
  // The raw failure names the full address. The explanation is compared as a whole, so the address
  // cannot appear in it.
  EXPECT_NE(failure.find("http://127.0.0.1:" + std::to_string(port) + "/sql"), std::string::npos) << failure;
  EXPECT_EQ(explained(failure), std::string(kUnreachablePrefix) +
                                    "The database TCP listener refused the MCP request after short safe retries.");
}

TEST(UnreachableDatabase, ListenerThatNeverAnswers) {
  SilentListener silent;
  http::HttpClientOptions options;
  // The connection itself succeeds through the backlog, so it is the wait for an answer that has
  // to run out. A limit of 300 ms keeps the test short.
  options.default_timeout = std::chrono::milliseconds(300);
  const auto failure = query_failure(bearer_client(silent.port(), std::make_shared<http::HttpClient>(options)));
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  EXPECT_EQ(explained(failure),
            std::string(kUnreachablePrefix) + "The database request timed out before a usable response.");
}

TEST(UnreachableDatabase, FrontStoppedUnderACachedConnection) {
  const auto where = test::fresh_database();
  const auto config = test::test_env_config(where);
  auto client = test::run(db::module_system_connection(config, where.ns, where.db));
  ASSERT_TRUE(client) << client.error().text();
  // The query has to succeed once before the front is stopped, or the later failure would say
  // nothing about a connection that used to work.
  ASSERT_TRUE(test::run(db::query_statement(db::QueryBindings(*client, "RETURN 1;"))));

  test::stop_db_front();

  // The client made before the stop is used again. It has to end in the same explanation as a
  // client that never reached a listener.
  const auto failure = query_failure(*client);
  EXPECT_EQ(explained(failure), std::string(kUnreachablePrefix) +
                                    "The database TCP listener refused the MCP request after short safe retries.")
      << failure;

  request::RequestSession session;
  session.ns = where.ns;
  session.database = where.db;
  // Opening an audit row against the stopped front gives the fixed attribution text, not the
  // explanation of the database failure.
  const auto opened = test::run(open_audit_row(config, session, {.actor = "user:person"}, "count_file", {}));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "access attribution unavailable");
}

}  // namespace
}  // namespace kavro::audit
