// The bridge to a CGI back end, driven by scripted back ends: the head and
// body handed on, the head that never ends or never comes, a failed exit
// after the head (its text scrubbed), a long body through a reader that
// falls behind (held back, never lost or reordered), and a run the service
// drops, idle or with the back end still writing, which kills the back end
// and is recorded once as "closed".

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "async/timer.hpp"
#include "fifo_gate.hpp"
#include "hosted_git_backend/backend_run.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::hosted_git_backend {
namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> reasons;
};

struct Script {
  test::TempDir dir;
  std::filesystem::path path = dir.path() / "backend.sh";
  std::filesystem::path pid_file = dir.path() / "pid";

  explicit Script(const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\necho $$ > " << pid_file.string() << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  bool alive() const {
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid) + "/cmdline") && ::kill(pid, 0) == 0 &&
           !zombie(pid);
  }
  static bool zombie(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
};

struct Ran {
  std::vector<BackendItem> items;
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
};

RunShares shares_for(const std::shared_ptr<Recorded>& recorded) {
  RunShares shares;
  shares.recorded = std::make_shared<std::atomic<bool>>(false);
  shares.record_error = [recorded](std::string reason) {
    std::lock_guard lock(recorded->mutex);
    recorded->reasons.push_back(std::move(reason));
  };
  auto slots = std::make_shared<HostedSlots>();
  (void)slots->try_take();
  shares.slot = std::make_shared<SlotCell>(slots, 1);
  return shares;
}

// The threads of the runs of the tests below; joined when the program ends.
BackendWorkers& workers() {
  static BackendWorkers shared;
  return shared;
}

BackendRequest request_for(const Script& script) {
  BackendRequest request;
  request.program = script.path.string();
  request.project_root = script.dir.path().string();
  request.path_info = "/x.git/info/refs";
  request.method = "GET";
  request.query = "service=git-upload-pack";
  request.remote_user = "alice";
  return request;
}

std::optional<BackendItem> next_item(const std::shared_ptr<BackendRun>& run) {
  return test::run([run]() -> boost::asio::awaitable<std::optional<BackendItem>> { co_return co_await run->next(); }());
}

// Every item until the end.
Ran run_all(const Script& script) {
  Ran ran;
  auto shares = shares_for(ran.recorded);
  auto started = start_backend_run(request_for(script), "", shares, workers());
  EXPECT_TRUE(started) << started.error();
  if (!started) return ran;
  auto run = std::make_shared<BackendRun>(std::move(*started));
  ran.items = test::run([run]() -> boost::asio::awaitable<std::vector<BackendItem>> {
    std::vector<BackendItem> items;
    while (auto item = co_await run->next()) items.push_back(std::move(*item));
    co_return items;
  }());
  // The service records the end of a run it read to the end (the body's
  // finish), so dropping it then records nothing more.
  shares.recorded->store(true);
  return ran;
}

std::string failure_of(const BackendItem& item) {
  const auto* failed = std::get_if<FailedItem>(&item);
  return failed ? failed->reason : "<not a failure>";
}

TEST(BackendRun, HeadAndBodyArePassedOn) {
  Script script(
      R"(printf 'Status: 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nbo'; printf 'dy')");
  const auto ran = run_all(script);
  ASSERT_GE(ran.items.size(), 2U);
  const auto* head = std::get_if<HeadItem>(&ran.items[0]);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->head.status, 404);
  EXPECT_EQ(head->head.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
  std::string body;
  for (std::size_t i = 1; i < ran.items.size(); ++i) {
    const auto* chunk = std::get_if<ChunkItem>(&ran.items[i]);
    ASSERT_TRUE(chunk) << failure_of(ran.items[i]);
    body += chunk->bytes;
  }
  EXPECT_EQ(body, "body");
  EXPECT_TRUE(ran.recorded->reasons.empty());
}

TEST(BackendRun, AHeadThatNeverEndsOrNeverComesIsCgiHeaders) {
  {
    // Still running, at a gate only this test opens: the run gives up at
    // once and kills it, or it could not end before the gate opened.
    test::TempDir gates;
    test::FifoGate gate(gates.path() / "gate");
    Script script("/usr/bin/head -c 8193 /dev/zero | /usr/bin/tr '\\0' a; " + gate.shell_wait());
    auto running = std::async(std::launch::async, [&] { return run_all(script); });
    const bool ended = running.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the run did not end the back end";
    EXPECT_FALSE(gate.open()) << "the back end was still waiting when the run ended";
    const auto ran = running.get();
    ASSERT_EQ(ran.items.size(), 1U);
    EXPECT_EQ(failure_of(ran.items[0]), "cgi headers");
    EXPECT_FALSE(script.alive());
  }
  {
    Script script("exit 0");
    const auto ran = run_all(script);
    ASSERT_EQ(ran.items.size(), 1U);
    EXPECT_EQ(failure_of(ran.items[0]), "cgi headers");
  }
  {
    Script script("echo 'fatal: no such repository' >&2; exit 128");
    const auto ran = run_all(script);
    ASSERT_EQ(ran.items.size(), 1U);
    EXPECT_EQ(failure_of(ran.items[0]), "fatal: no such repository");
  }
}

TEST(BackendRun, AFailedExitAfterTheHeadEndsTheBodyWithAScrubbedText) {
  Script script(R"(printf 'Content-Type: x\n\npart'; echo 'remote http://u:kavro_git_secret@h' >&2; exit 3)");
  const auto ran = run_all(script);
  ASSERT_GE(ran.items.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<HeadItem>(ran.items.front()));
  EXPECT_EQ(failure_of(ran.items.back()), "git backend failed");
}

// The reader pauses while the back end writes far more than the queue
// holds: the back end is held back, and every byte arrives once, in order.
TEST(BackendRun, ALongBodyThroughASlowReaderArrivesWhole) {
  Script script(R"(printf 'Content-Type: x\r\n\r\n'; /usr/bin/seq 1 400000)");
  auto recorded = std::make_shared<Recorded>();
  auto shares = shares_for(recorded);
  auto started = start_backend_run(request_for(script), "", shares, workers());
  ASSERT_TRUE(started) << started.error();
  auto run = std::make_shared<BackendRun>(std::move(*started));
  const auto body = test::run([run]() -> boost::asio::awaitable<std::string> {
    std::string all;
    int items = 0;
    while (auto item = co_await run->next()) {
      if (const auto* chunk = std::get_if<ChunkItem>(&*item)) all += chunk->bytes;
      if (const auto* failed = std::get_if<FailedItem>(&*item)) all += "<failed: " + failed->reason + ">";
      // Long enough for the back end to fill the queue behind us.
      if (++items <= 3) co_await async::sleep_for(std::chrono::milliseconds(300));
    }
    co_return all;
  }());
  shares.recorded->store(true);
  std::string expected;
  for (int i = 1; i <= 400000; ++i) expected += std::to_string(i) + "\n";
  ASSERT_EQ(body.size(), expected.size());
  EXPECT_TRUE(body == expected);
  EXPECT_TRUE(recorded->reasons.empty());
}

void drop_after_the_head(const char* body) {
  Script script(body);
  auto recorded = std::make_shared<Recorded>();
  // The run holds the only other hold on `recorded`, through its recorder.
  auto started = start_backend_run(request_for(script), "", shares_for(recorded), workers());
  ASSERT_TRUE(started) << started.error();
  {
    auto run = std::make_shared<BackendRun>(std::move(*started));
    const auto first = next_item(run);
    ASSERT_TRUE(first && std::holds_alternative<HeadItem>(*first));
    EXPECT_TRUE(script.alive());
  }
  for (int i = 0; i < 1200 && script.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(script.alive());
  // The reason is recorded once the run has wound down. Once every part of
  // the run has let go of its recorder, no second reason can follow.
  for (int i = 0; i < 1200 && recorded.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(recorded.use_count(), 1) << "the run still holds its recorder";
  std::lock_guard lock(recorded->mutex);
  EXPECT_EQ(recorded->reasons, std::vector<std::string>{"closed"});
}

TEST(BackendRun, ARunTheServiceDropsIsKilledAndRecordedOnce) {
  // Idle, and still writing (the queue full, the back end held back).
  for (const char* body : {R"(printf 'Content-Type: x\r\n\r\n'; /bin/sleep 60)",
                           R"(printf 'Content-Type: x\r\n\r\n'; exec /bin/cat /dev/zero)"}) {
    SCOPED_TRACE(body);
    drop_after_the_head(body);
  }
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The service's end with a request in flight: every thread of the run is
// joined before stop() returns, the back end is gone, the reader sees the
// end, and a run started afterwards is refused with its back end killed.
TEST(BackendRun, StoppingTheWorkersEndsARunInFlightAndJoinsItsThreads) {
  Script script(R"(printf 'Content-Type: x\r\n\r\n'; exec /bin/sleep 600)");
  auto recorded = std::make_shared<Recorded>();
  // The runs of earlier tests end on their own; their threads go first.
  for (int i = 0; i < 1200 && thread_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t threads_before = thread_count();
  auto own = std::make_unique<BackendWorkers>();
  auto started = start_backend_run(request_for(script), "", shares_for(recorded), *own);
  ASSERT_TRUE(started) << started.error();
  auto run = std::make_shared<BackendRun>(std::move(*started));
  const auto first = next_item(run);
  ASSERT_TRUE(first && std::holds_alternative<HeadItem>(*first));
  EXPECT_TRUE(script.alive());

  own->stop();
  EXPECT_EQ(own->running(), 0U);
  EXPECT_EQ(thread_count(), threads_before);
  // The pump reaped the back end before it was joined.
  EXPECT_FALSE(script.alive());
  const auto rest = test::run([run]() -> boost::asio::awaitable<std::size_t> {
    std::size_t items = 0;
    while (co_await run->next()) ++items;
    co_return items;
  }());
  EXPECT_LE(rest, 1U);

  Script late(R"(printf 'Content-Type: x\r\n\r\n'; exec /bin/sleep 600)");
  auto refused = start_backend_run(request_for(late), "", shares_for(recorded), *own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to spawn thread");
  for (int i = 0; i < 1200 && late.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(late.alive());
  EXPECT_EQ(thread_count(), threads_before);

  run.reset();
  own.reset();
  std::lock_guard lock(recorded->mutex);
  EXPECT_EQ(recorded->reasons, (std::vector<std::string>{"closed", "closed"}));
}

// The back end holds its three pipes and nothing of the service: a socket
// the service left open without close-on-exec (as Asio does) stays out.
TEST(BackendRun, TheBackEndHoldsOnlyItsPipes) {
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  Script script(R"(printf 'Content-Type: x\r\n\r\n'; exec /bin/sleep 60)");
  auto recorded = std::make_shared<Recorded>();
  auto started = start_backend_run(request_for(script), "", shares_for(recorded), workers());
  ASSERT_TRUE(started) << started.error();
  auto run = std::make_shared<BackendRun>(std::move(*started));
  const auto first = next_item(run);
  ASSERT_TRUE(first && std::holds_alternative<HeadItem>(*first));
  int pid = 0;
  std::ifstream(script.pid_file) >> pid;
  ASSERT_GT(pid, 0);
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (int i = 0; i < 1200 && std::filesystem::read_symlink(proc / "exe", ec).filename() != "sleep"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(std::filesystem::read_symlink(proc / "exe", ec).filename(), "sleep");
  // Its exec is not the end of its start: the loader and the locale open
  // files of their own for a moment. What stays open is what counts, so the
  // descriptors are read again until only three are left, or a minute ends.
  std::map<std::string, std::string> open;
  const auto read_open = [&] {
    open.clear();
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
      open[entry.path().filename().native()] = std::filesystem::read_symlink(entry.path(), ec).native();
    }
  };
  read_open();
  for (int i = 0; i < 1200 && open.size() != 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    read_open();
  }
  ::close(leaked);
  ASSERT_EQ(open.size(), 3U) << [&] {
    std::string all;
    for (const auto& [fd, target] : open) all += fd + " -> " + target + "\n";
    return all;
  }();
  for (const auto& [fd, target] : open) EXPECT_TRUE(target.starts_with("pipe:")) << fd << " -> " << target;
}

}  // namespace
}  // namespace kavro::hosted_git_backend
