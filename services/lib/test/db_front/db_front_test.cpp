#include "db_front.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lasting_front.hpp"
#include "proc/child_process.hpp"
#include "test_http.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

// The front keeps its data across the restarts below, as the stack's does.
[[maybe_unused]] auto* const kLastingFront = ::testing::AddGlobalTestEnvironment(new LastingFront);

TEST(DbFront, EachTestGetsItsOwnDatabase) {
  const auto a = fresh_database();
  const auto b = fresh_database();
  EXPECT_NE(a.ns, b.ns);
  root_sql(a, "CREATE item:1 SET v = 1");
  const auto rows = root_sql(b, "DEFINE TABLE item SCHEMALESS; SELECT * FROM item");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["status"], "OK");
  EXPECT_TRUE(rows[1]["result"].empty());
}

// A restart is an operator's restart: the root user stays as it was, so a
// token signed before it is still taken inside its life, as the programs
// that signed in before the restart need.
TEST(DbFront, ATokenSignedBeforeARestartIsTakenAfterIt) {
  const auto where = fresh_database();
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const std::string before = db_front().root_token;
    restart_db_front(0ms);
    HttpCall call;
    call.method = "POST";
    call.target = "/sql";
    call.headers = {{"Accept", "application/json"},
                    {"Authorization", "Bearer " + before},
                    {"Surreal-NS", where.ns},
                    {"Surreal-DB", where.db}};
    call.body = "RETURN 'still taken';";
    const auto answer = http_call(db_front().port, call);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body).at(0).value("result", ""), "still taken") << answer.body;
  }
}

// A front stopped by a signal says who sent it, with the sender's command
// line: the tests' own stop, or any other process.
TEST(DbFront, ASignalThatStopsATestFrontNamesItsSender) {
  const auto line_naming = [](std::size_t seen, int sender) -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto from = " from pid " + std::to_string(sender) + " ";
    while (std::chrono::steady_clock::now() < deadline) {
      const auto signals = db_front_signals();
      for (auto at = signals.find(from, seen); at != std::string::npos; at = signals.find(from, at + 1)) {
        const auto start = signals.rfind('\n', at);
        const auto begin = start == std::string::npos ? 0 : start + 1;
        return signals.substr(begin, signals.find('\n', at) - begin);
      }
      std::this_thread::sleep_for(20ms);
    }
    return "no line named pid " + std::to_string(sender) + " in 60 s; the list holds:\n" + db_front_signals();
  };

  // The tests' own: a restart stops the front with SIGTERM to its group.
  auto seen = db_front_signals().size();
  int front = db_front_pid();
  restart_db_front(0ms);
  auto said = line_naming(seen, ::getpid());
  EXPECT_NE(said.find(" SIGNAL SIGTERM came to pid " + std::to_string(front) + " from pid "), std::string::npos)
      << said;
  std::ifstream own("/proc/self/cmdline");
  std::string program;
  std::getline(own, program, '\0');
  EXPECT_NE(said.find(program), std::string::npos) << said;

  // Another process's, to the front's number alone; the sender waits on,
  // so its command line can still be read. Its name is a word of its own.
  const auto name = "kavro-sender-" + std::to_string(std::random_device()());
  seen = db_front_signals().size();
  front = db_front_pid();
  proc::Command kill;
  kill.program = "sh";
  kill.args = {"-c", "kill -TERM \"$1\"; sleep 600", name, std::to_string(front)};
  kill.env = proc::base_environment();
  auto sender = proc::ChildProcess::spawn(kill);
  ASSERT_TRUE(sender);
  said = line_naming(seen, sender->pid());
  EXPECT_NE(said.find(" SIGNAL SIGTERM came to pid " + std::to_string(front) + " from pid "), std::string::npos)
      << said;
  EXPECT_NE(said.find(name), std::string::npos) << said;
  sender->stop(SIGKILL, 0ms);
  // The front stopped of itself on it; the next test finds it back.
  restart_db_front(0ms);
}

}  // namespace
}  // namespace kavro::test
