// The bridge to a CGI back end, driven by scripted back ends: the head and
// body handed on, the head that never ends or never comes, a failed exit
// after the head (its text scrubbed), a long body through a reader that
// falls behind (held back, never lost or reordered), a run the service
// drops, idle or with the back end still writing, which kills the back end
// and is recorded once as "closed", and the kills of a back end's group,
// each sent while its leader is unreaped.
//
// This program defines kill(): the run's calls come here, and each signal
// to a process group is looked at as it goes.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "async/timer.hpp"
#include "fifo_gate.hpp"
#include "hosted_git_backend/backend_run.hpp"
#include "known_program.hpp"
#include "proc/process_runner.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace {

struct GroupSignal {
  pid_t group;
  int signal;
  bool leader_unreaped;
};

std::mutex g_sent_mutex;
std::vector<GroupSignal> g_sent;
// The leader of the group whose next signal is held (0: none), and whether
// a hold ran out before the run did what it waited for.
std::atomic<pid_t> g_hold{0};
std::atomic<bool> g_hold_ran_out{false};

std::vector<GroupSignal> take_sent() {
  std::lock_guard lock(g_sent_mutex);
  return std::exchange(g_sent, {});
}

// The view of `leader` waitid gives without reaping it: nullopt once it is
// no child of this program to wait for (reaped), else whether it has ended.
std::optional<bool> leader_ended(pid_t leader) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  return info.si_pid != 0;
}

// Whether every thread of this program but the caller is asleep: none is
// running or waiting for a core.
bool others_asleep() {
  const auto self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') return false;
  }
  return true;
}

// A signal held on its way to the group, while its leader ends by itself
// (as a back end finishing just as its run is dropped does): it goes on
// once the leader is reaped, or has ended with every other thread asleep,
// so that whatever would reap the leader meanwhile has done so or waits
// for this signal.
void hold(pid_t leader) {
  (void)::syscall(SYS_kill, leader, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto ended = leader_ended(leader);
    if (!ended || (*ended && others_asleep())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_hold_ran_out = true;
}

}  // namespace

extern "C" int kill(pid_t pid, int sig) noexcept {
  if (pid >= -1) return static_cast<int>(::syscall(SYS_kill, pid, sig));
  const int saved = errno;
  pid_t held = -pid;
  if (g_hold.compare_exchange_strong(held, 0)) hold(-pid);
  const bool unreaped = leader_ended(-pid).has_value();
  {
    std::lock_guard lock(g_sent_mutex);
    g_sent.push_back({-pid, sig, unreaped});
  }
  errno = saved;
  // Never on to a group whose number may be a stranger's by now.
  if (!unreaped) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace kavro::hosted_git_backend {
namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> reasons;
};

// A scripted back end that writes its pid and its start first: once the
// run has reaped it, its number may be another process's.
struct Script {
  test::TempDir dir;
  std::filesystem::path path = dir.path() / "backend.sh";
  std::filesystem::path pid_file = dir.path() / "pid";

  explicit Script(const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\necho $$ " << test::shell_start_of("$$") << " > " << pid_file.string() << "\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  [[nodiscard]] test::KnownProgram program() const { return test::program_on_file(pid_file, "the back end"); }
  [[nodiscard]] bool alive() const { return test::alive(program()); }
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

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// The threads of this program that `before` did not list; empty when none.
std::string threads_beyond(const std::set<std::string>& before) {
  std::string beyond;
  for (const auto& id : thread_ids()) {
    if (!before.contains(id)) beyond += (beyond.empty() ? "" : " ") + id;
  }
  return beyond;
}

// The service's end with a request in flight: every thread of the run is
// joined before stop() returns, the back end is gone, the reader sees the
// end, and a run started afterwards is refused with its back end killed.
TEST(BackendRun, StoppingTheWorkersEndsARunInFlightAndJoinsItsThreads) {
  Script script(R"(printf 'Content-Type: x\r\n\r\n'; exec /bin/sleep 600)");
  auto recorded = std::make_shared<Recorded>();
  // The threads that last as long as the program, the one children start
  // from among them, come with its first child: one is started first. Those
  // of earlier tests' runs may end meanwhile.
  proc::Command first_child;
  first_child.program = "/bin/true";
  ASSERT_TRUE(proc::run(first_child));
  const auto threads_before = thread_ids();
  auto own = std::make_unique<BackendWorkers>();
  auto started = start_backend_run(request_for(script), "", shares_for(recorded), *own);
  ASSERT_TRUE(started) << started.error();
  auto run = std::make_shared<BackendRun>(std::move(*started));
  const auto first = next_item(run);
  ASSERT_TRUE(first && std::holds_alternative<HeadItem>(*first));
  EXPECT_TRUE(script.alive());

  own->stop();
  EXPECT_EQ(own->running(), 0U);
  EXPECT_EQ(threads_beyond(threads_before), "") << "threads of the run are left";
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
  EXPECT_EQ(threads_beyond(threads_before), "") << "threads of the run are left";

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
  const int pid = script.program().pid;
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

// Waits until the run has reaped the back end `leader`.
bool reaped(pid_t leader) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (leader_ended(leader) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !leader_ended(leader);
}

// Each kill of a back end's group goes out while its leader is unreaped, a
// number the kernel gives no other process: on a run's every road to its
// end, and where a kill from the service's thread meets the pump's reap of
// a back end that ends by itself just then (the kill held on its way until
// the pump reaped, or waits for it).
TEST(BackendRun, EachKillOfTheGroupGoesOutWhileItsLeaderIsUnreaped) {
  const auto head_then_sleep = R"(printf 'Content-Type: x\r\n\r\n'; exec /bin/sleep 600)";
  // Starts a run of `script` on `on` and waits for its head; the run.
  const auto started_run = [](const Script& script, BackendWorkers& on, const std::shared_ptr<Recorded>& recorded) {
    auto started = start_backend_run(request_for(script), "", shares_for(recorded), on);
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::shared_ptr<BackendRun>();
    auto run = std::make_shared<BackendRun>(std::move(*started));
    const auto first = next_item(run);
    EXPECT_TRUE(first && std::holds_alternative<HeadItem>(*first));
    return run;
  };
  struct Case {
    const char* name;
    const char* body;
    // Whether a kill of the group goes out from the service's side while the
    // back end ends by itself.
    bool meets_the_reap;
    std::function<void(const Script& script, const std::shared_ptr<Recorded>& recorded)> run;
  };
  const std::vector<Case> cases = {
      {"a run read to its end", R"(printf 'Content-Type: x\r\n\r\nbody')", false,
       [](const Script& script, const std::shared_ptr<Recorded>&) { EXPECT_GE(run_all(script).items.size(), 2U); }},
      {"a run whose head never ends", "/usr/bin/head -c 8193 /dev/zero | /usr/bin/tr '\\0' a; exec /bin/sleep 600",
       false,
       [](const Script& script, const std::shared_ptr<Recorded>&) {
         const auto ran = run_all(script);
         ASSERT_EQ(ran.items.size(), 1U);
         EXPECT_EQ(failure_of(ran.items[0]), "cgi headers");
       }},
      {"a run the stopped workers refuse", head_then_sleep, false,
       [](const Script& script, const std::shared_ptr<Recorded>& recorded) {
         BackendWorkers stopped;
         stopped.stop();
         const auto refused = start_backend_run(request_for(script), "", shares_for(recorded), stopped);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(), "failed to spawn thread");
       }},
      {"a run the service drops as its back end ends", head_then_sleep, true,
       [&](const Script& script, const std::shared_ptr<Recorded>& recorded) {
         auto run = started_run(script, workers(), recorded);
         ASSERT_TRUE(run);
         g_hold = script.program().pid;
         run.reset();
       }},
      {"the workers stopped as a run's back end ends", head_then_sleep, true,
       [&](const Script& script, const std::shared_ptr<Recorded>& recorded) {
         BackendWorkers own;
         auto run = started_run(script, own, recorded);
         ASSERT_TRUE(run);
         g_hold = script.program().pid;
         own.stop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.body);
    auto recorded = std::make_shared<Recorded>();
    (void)take_sent();
    g_hold_ran_out = false;
    c.run(script, recorded);
    g_hold = 0;
    // A back end refused at once may be killed before it wrote its pid.
    const auto leader = script.program().pid;
    if (leader > 0) {
      ASSERT_TRUE(reaped(leader)) << "the run had not reaped its back end two minutes after its end";
    }
    EXPECT_FALSE(g_hold_ran_out) << "the held kill waited two minutes for the back end to end and be reaped";
    const auto sent = take_sent();
    if (c.meets_the_reap) {
      EXPECT_TRUE(std::ranges::any_of(sent, [&](const GroupSignal& s) { return s.group == leader; }))
          << "no kill went to the back end's group";
    }
    for (const auto& s : sent) {
      EXPECT_TRUE(s.leader_unreaped) << sigabbrev_np(s.signal) << " went to group " << s.group
                                     << " after its leader was reaped";
    }
  }
}

}  // namespace
}  // namespace kavro::hosted_git_backend
