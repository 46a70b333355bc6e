// Whatever ends a test, every process it started ends with it. Tests made to
// go wrong after starting a database front and the service (victim/: a C++
// test program and node test files) run under ctest, registered as the
// suite registers its entries (under scripts/run-reaped.py), one made to
// fail and one made to run past its time-out; afterwards no process that
// carries their run's mark (KAVRO_RUN_MARK, which the test support passes on
// to the programs it starts) still runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/random_uuid.hpp"
#include "fifo_gate.hpp"
#include "file_helpers.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::left_running {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsSupersetOf;

const stdfs::path& victims() {
  static const stdfs::path dir = test::source_dir() / "services/mcp/test/service_left_running/victim";
  return dir;
}

std::vector<std::string> cpp_victim(const char* test) {
  return {KAVRO_VICTIM_PROGRAM, "--gtest_brief=1", std::string("--gtest_filter=Victim.") + test};
}

std::vector<std::string> node_victim(const std::vector<std::string>& files) {
  std::vector<std::string> command = {"node", "--test", "--test-force-exit", "--test-concurrency=1",
                                      "--test-reporter=spec"};
  for (const auto& file : files) command.push_back((victims() / file).string());
  return command;
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Marked {
  int pid;
  std::string command;
};

// The live processes whose environment holds KAVRO_RUN_MARK=`mark`.
std::vector<Marked> running_with(const std::string& mark) {
  const std::string needle = std::string(1, '\0') + "KAVRO_RUN_MARK=" + mark + '\0';
  std::vector<Marked> out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator("/proc", ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if ((std::string(1, '\0') + test::read_file(it->path() / "environ")).find(needle) == std::string::npos) continue;
    const auto stat = test::read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z') continue;
    auto command = test::read_file(it->path() / "cmdline");
    for (auto& c : command) c = c == '\0' ? ' ' : c;
    out.push_back({std::stoi(name), command});
  }
  return out;
}

// When process `pid` started (clock ticks since boot), 0 when none runs:
// with its pid, what tells the process from a later one given that pid.
std::uint64_t started_at(int pid) {
  const auto stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  // The state, then the start time as the 20th field after the name.
  if (fields.size() < 20 || fields[0] == "Z") return 0;
  return std::stoull(fields[19]);
}

// Each of `started` (pid: start time) ends. A process killed as it was
// found can still be letting go of its memory, its environment (which the
// search by mark reads) already gone, so each is waited for.
void expect_ended(const std::map<int, std::uint64_t>& started) {
  for (const auto& [pid, at] : started) {
    EXPECT_TRUE(wait_until([&] { return started_at(pid) != at; }, 60s)) << "pid " << pid << " still runs";
  }
}

std::vector<int> pids_of(const std::vector<Marked>& marked) {
  std::vector<int> out;
  for (const auto& m : marked) out.push_back(m.pid);
  return out;
}

std::string listed(const std::vector<Marked>& marked) {
  std::string out;
  for (const auto& m : marked) out += "  pid " + std::to_string(m.pid) + ": " + m.command + "\n";
  return out;
}

// Words of a CTestTestfile, as CMake writes them, whatever they hold.
std::string word(std::string_view text) { return "[==[" + std::string(text) + "]==]"; }

// One ctest run of one victim entry, in a folder of its own, under a mark
// of its own.
class VictimRun {
 public:
  VictimRun(const std::vector<std::string>& command, int timeout_seconds, bool gated) {
    stdfs::create_directories(started_);
    if (gated) gate_.emplace(dir_.path() / "gate");
    std::string environment = "VICTIM_STARTED=" + started_.string() + ";VICTIM_SERVICE=" + KAVRO_MCP_PROGRAM;
    if (gated) environment += ";VICTIM_GATE=" + (dir_.path() / "gate").string();
    std::string line = "add_test(" + word("victim");
    for (const auto& w : launcher()) line += " " + word(w);
    for (const auto& w : command) line += " " + word(w);
    const auto tests = dir_.path() / "tests";
    test::write_file(tests / "CTestTestfile.cmake", line + ")\nset_tests_properties(" + word("victim") +
                                                        " PROPERTIES TIMEOUT " + std::to_string(timeout_seconds) +
                                                        " ENVIRONMENT " + word(environment) + ")\n");
    std::map<std::string, std::string> env{{"KAVRO_RUN_MARK", mark_}};
    for (const char* name : {"PATH", "HOME", "TMPDIR", "NODE_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    begun_ = std::chrono::steady_clock::now();
    ctest_ = std::make_unique<test::ServiceProcess>(
        "ctest", std::vector<std::string>{"--test-dir", tests.string(), "--output-on-failure"}, env,
        dir_.path().string());
  }

  // The folders a victim made and could not remove, as it said.
  ~VictimRun() {
    ctest_.reset();
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(started_, ec)) {
      if (entry.path().extension() != ".dirs") continue;
      std::istringstream listed(test::read_file(entry.path()));
      for (std::string dir; std::getline(listed, dir);) {
        if (!dir.empty()) stdfs::remove_all(dir, ec);
      }
    }
  }
  VictimRun(const VictimRun&) = delete;
  VictimRun& operator=(const VictimRun&) = delete;

  // The launcher every entry of the suite runs under (kavro_add_test).
  static std::vector<std::string> launcher() {
    return {KAVRO_TEST_PYTHON, "-S", (test::source_dir() / "scripts/run-reaped.py").string(), "--own-group", "--"};
  }

  test::ServiceProcess& ctest() { return *ctest_; }
  // Time since ctest was started: more than the entry has run.
  [[nodiscard]] std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - begun_; }
  [[nodiscard]] const std::string& mark() const { return mark_; }
  test::FifoGate& gate() { return *gate_; }

  // Whether the victim said it started as `name` (see victim/), or ctest
  // ended first; waits until one is so.
  bool started(const std::string& name, std::chrono::seconds limit) {
    wait_until([&] { return stdfs::exists(started_ / name) || ctest_->ended(); }, limit);
    return stdfs::exists(started_ / name);
  }

  // The front's and the service's pids a victim said it started.
  std::map<std::string, int> pids(const std::string& name) const {
    std::map<std::string, int> out;
    std::istringstream in(test::read_file(started_ / name));
    std::string what;
    int pid = 0;
    while (in >> what >> pid) out[what] = pid;
    return out;
  }

 private:
  test::TempDir dir_;
  stdfs::path started_ = dir_.path() / "started";
  std::string mark_ = "left-running-" + crypto::random_uuid_v4_hex() + "-qz";
  std::optional<test::FifoGate> gate_;
  std::chrono::steady_clock::time_point begun_;
  std::unique_ptr<test::ServiceProcess> ctest_;
};

TEST(LeftRunning, ATestThatFailsLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* started_as;
    // The C++ test's front and service die with it (each started with the
    // parent's death signal); the node file's service was started plainly,
    // so the launcher finds it running and names it.
    bool service_named;
  };
  const std::vector<Case> cases = {
      {"a C++ test that fails and dies by a signal", cpp_victim("FailsAndEndsBySignal"), "cpp", false},
      {"a node test file that fails", node_victim({"fails.test.mjs"}), "node-fails", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VictimRun run(c.command, 1800, true);
    ASSERT_TRUE(run.started(c.started_as, 900s)) << run.ctest().output();
    const auto pids = run.pids(c.started_as);
    const std::map<int, std::uint64_t> started = {{pids.at("front"), started_at(pids.at("front"))},
                                                  {pids.at("service"), started_at(pids.at("service"))}};
    // Both carry the run's mark, so that the search below can find them.
    EXPECT_THAT(pids_of(running_with(run.mark())), IsSupersetOf({pids.at("front"), pids.at("service")}));
    ASSERT_TRUE(wait_until([&] { return run.gate().open() || run.ctest().ended(); }, 300s));
    EXPECT_NE(run.ctest().wait_exit(900s), 0) << run.ctest().output();
    const auto output = run.ctest().output();
    EXPECT_NE(output.find("The following tests FAILED:"), std::string::npos) << output;
    EXPECT_TRUE(wait_until([&] { return running_with(run.mark()).empty(); }, 60s))
        << listed(running_with(run.mark())) << output;
    expect_ended(started);
    const auto named = "run-reaped:   pid " + std::to_string(pids.at("service")) + ": " + KAVRO_MCP_PROGRAM;
    if (c.service_named) {
      EXPECT_NE(output.find("run-reaped: 1 process that node started was still running after node ended, and has "
                            "been ended now:\n" +
                            named + "\n"),
                std::string::npos)
          << output;
    } else {
      EXPECT_EQ(output.find("was still running after"), std::string::npos) << output;
    }
  }
}

TEST(LeftRunning, ATestPastItsTimeOutLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* hanging;
    // A node file before the hanging one failed and ended, leaving its
    // service running below the entry: ctest's kill at the time-out must
    // still reach it.
    const char* failed_before;
  };
  const std::vector<Case> cases = {
      {"a C++ test", cpp_victim("RunsPastItsTimeOut"), "cpp", nullptr},
      {"node test files, the first of which failed", node_victim({"fails.test.mjs", "hangs.test.mjs"}), "node-hangs",
       "node-fails"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time-out counts from the entry's start, so a loaded machine can
    // spend it before the victims have started everything: the run is
    // tried again with a longer one until they had, and were seen running,
    // when it came.
    bool seen = false;
    for (const int timeout : {60, 240, 960}) {
      SCOPED_TRACE("time-out " + std::to_string(timeout) + " s");
      VictimRun run(c.command, timeout, false);
      if (!run.started(c.hanging, std::chrono::seconds(timeout + 600))) continue;
      const auto pids = run.pids(c.hanging);
      std::vector<int> want = {pids.at("front"), pids.at("service")};
      if (c.failed_before != nullptr) want.push_back(run.pids(c.failed_before).at("service"));
      std::map<int, std::uint64_t> started;
      for (const int pid : want) started[pid] = started_at(pid);
      const auto running = pids_of(running_with(run.mark()));
      // Seen well before the time-out, or tried again: a look taken while
      // ctest was already ending the entry would miss what it ended.
      if (run.ctest().ended() || run.age() > std::chrono::seconds(timeout - 10)) continue;
      EXPECT_THAT(running, IsSupersetOf(want));
      EXPECT_NE(run.ctest().wait_exit(std::chrono::seconds(timeout + 600)), 0) << run.ctest().output();
      const auto output = run.ctest().output();
      EXPECT_NE(output.find("***Timeout"), std::string::npos) << output;
      EXPECT_TRUE(wait_until([&] { return running_with(run.mark()).empty(); }, 60s))
          << listed(running_with(run.mark())) << output;
      expect_ended(started);
      seen = true;
      break;
    }
    EXPECT_TRUE(seen) << "the victims never had everything running when the time-out came";
  }
}

}  // namespace
}  // namespace kavro::left_running
