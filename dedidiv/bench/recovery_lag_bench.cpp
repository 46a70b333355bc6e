// The time from a note's write to its row while the watcher's full pass of
// a large module runs: after the database front was killed and started
// again (the recovery), and at the start that follows a stop of the watcher
// made while the front was down. The watcher program runs against a front
// of its own on the local stack's storage (test::bench_storage); the module
// holds `notes` notes (100,000 unless named) in folders of 100, projected
// once by the first watcher to run. Then, for each watcher build in turn
// (this one, and the baseline KAVRO_RECOVERY_BENCH_BASELINE names, an
// earlier build, when set), `rounds` times (1 unless named):
//
//   recovery  the watcher is started (its own full pass first, timed), the
//             front is killed, one note is written while it is down and
//             heard, the front is started again, and while the watcher's
//             recovery pass runs a note is written every `interval_ms`
//             (1,000 unless named); each note's lag runs from its write (the
//             heard one's from the front's return) to the first poll, every
//             100 ms, that finds its text in its row;
//   restart   the front is killed again, one note written and heard, the
//             watcher stopped (SIGTERM) and the front started again; then a
//             new watcher starts, and that note's lag runs from the start.
//
// It prints, per build and round, the full pass's time (as the watcher
// logs it), the notes and their lag's p50, p95 and maximum, and the heard
// note's lag, then the baseline's over this build's for each. Run by hand,
// in an optimised build for figures:
//
//   build-rel/dedidiv/bench/recovery_lag_bench [notes] [rounds] [interval_ms]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db_front.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "watcher_world.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100);
// How long the notes written during a pass may take to land after it.
constexpr auto kSettle = std::chrono::minutes(10);
// A pass over 100,000 notes takes many minutes on a loaded machine.
constexpr auto kPassLimit = std::chrono::seconds(7200);
constexpr std::string_view kFolder = "fresh";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "recovery_lag_bench: %s\n", what.c_str());
  test::stop_db_front();
  std::exit(1);
}

void progress(const std::string& what) {
  std::fprintf(stderr, "recovery_lag_bench: %s\n", what.c_str());
  std::fflush(stderr);
}

// The service's road: a hidden temporary sibling, then one rename.
void write_note(const stdfs::path& path, const std::string& text, std::mt19937_64& random) {
  stdfs::create_directories(path.parent_path());
  const auto temp = path.parent_path() / fmt::format(".kavro-create-{:016x}.tmp", random());
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
  stdfs::rename(temp, path);
}

// The text of each row under the bench's own folder, by file name.
std::map<std::string, std::string> fresh_rows(const test::WatcherWorld& world) {
  std::map<std::string, std::string> out;
  nlohmann::json rows;
  try {
    rows = test::expect_ok(test::root_sql(world.module, fmt::format(R"(
      SELECT name, type::record('repo_node_body', record::id(id)).body AS body FROM repo_node
        WHERE dir = '{}/';)",
                                                                    kFolder)))
               .back();
  } catch (const std::exception& e) {
    // A poll the front did not answer (it is down) is the next poll's to make up.
    return out;
  }
  for (const auto& row : rows) {
    if (row.contains("name") && row.contains("body") && row["body"].is_string()) {
      out[row["name"].get<std::string>() + ".md"] = row["body"].get<std::string>();
    }
  }
  return out;
}

struct Pending {
  std::string name;
  std::string text;
  Clock::time_point from;
};

struct Lags {
  std::vector<double> seconds;
  std::size_t unlanded = 0;
};

// Takes every pending note whose row holds its text in `rows`, its lag from
// its `from`; once kSettle has passed since `writing_ended`, the rest count
// as unlanded.
void collect(const std::map<std::string, std::string>& rows, std::vector<Pending>& pending, Lags& lags,
             std::optional<Clock::time_point> writing_ended) {
  const auto now = Clock::now();
  std::erase_if(pending, [&](const Pending& p) {
    auto row = rows.find(p.name);
    if (row == rows.end() || row->second != p.text) return false;
    lags.seconds.push_back(seconds(now - p.from));
    return true;
  });
  if (writing_ended && now - *writing_ended >= kSettle) {
    lags.unlanded += pending.size();
    pending.clear();
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The elapsed_ms of the first pass that finished well in `log` after `offset`.
std::optional<double> full_pass_seconds(const std::string& log, std::size_t offset) {
  for (auto at = log.find("MODULE_REPO_PASS_FINISHED", offset); at != std::string::npos;
       at = log.find("MODULE_REPO_PASS_FINISHED", at + 1)) {
    const auto line = log.substr(at, log.find('\n', at) - at);
    if (line.find("pass_ok=true") == std::string::npos) continue;
    const auto ms = line.find("elapsed_ms=");
    if (ms == std::string::npos) continue;
    return std::strtod(line.c_str() + ms + 11, nullptr) / 1000.0;
  }
  return std::nullopt;
}

bool waits_for(test::ServiceProcess& watcher, std::size_t offset, std::string_view text) {
  return watcher.wait_for_after(offset, text, std::chrono::duration_cast<std::chrono::seconds>(kPassLimit));
}

struct Round {
  double startup_pass = 0;
  double recovery_pass = 0;
  Lags during;
  double heard_recovery = 0;
  double heard_restart = 0;
  double restart_pass = 0;
};

struct Bench {
  const test::WatcherWorld& world;
  stdfs::path root;
  std::chrono::milliseconds interval;
  std::mt19937_64 random{7};
  int written = 0;

  std::map<std::string, std::string> env() const {
    return world.environment({{"KAVRO_LOG", "kavro_dedidiv=info,warn"}});
  }

  std::string next_name(const std::string& tag) { return fmt::format("{}-{:06}.md", tag, written++); }

  // Writes a note while the front is down and waits until the watcher has
  // heard it (its next pass could not reach the database).
  Pending write_heard(test::ServiceProcess& watcher, const std::string& tag) {
    const auto before = watcher.output().size();
    Pending note{next_name(tag), fmt::format("heard while the database was down, {}\n", written), Clock::now()};
    write_note(root / kFolder / note.name, note.text, random);
    if (!watcher.wait_for_after(before, "MODULE_REPO_SUBTREE_ACQUIRE_FAILED", std::chrono::seconds(300))) {
      fail("the watcher did not try a pass while the database was down:\n" + watcher.output().substr(before));
    }
    return note;
  }

  Round run(const std::string& program, const std::string& tag) {
    Round out;
    auto watcher = std::make_unique<test::ServiceProcess>(program, std::vector<std::string>{}, env(),
                                                          world.module_root->path().string());
    // The first pass that finishes well is the start's full pass; its line
    // comes after the subtree's.
    if (!waits_for(*watcher, 0, "pass_ok=true")) fail("no start:\n" + watcher->output());
    out.startup_pass = full_pass_seconds(watcher->output(), 0).value_or(0);
    progress(fmt::format("{}: the start's full pass took {:.1f} s", tag, out.startup_pass));

    // The recovery: the front killed, one note heard while it is down.
    std::optional<Pending> heard;
    const auto before_kill = watcher->output().size();
    test::restart_db_front([&] { heard = write_heard(*watcher, tag); }, SIGKILL);
    heard->from = Clock::now();
    std::vector<Pending> heard_pending{*heard};
    std::vector<Pending> pending;
    Lags heard_lag;
    Lags lags;
    auto next_write = Clock::now();
    std::optional<Clock::time_point> ended;
    while (!pending.empty() || !heard_pending.empty() || !ended) {
      const auto now = Clock::now();
      if (!ended) {
        if (full_pass_seconds(watcher->output(), before_kill)) {
          ended = now;
        } else if (now >= next_write) {
          Pending note{next_name(tag), fmt::format("written during the recovery, {}\n", written), now};
          write_note(root / kFolder / note.name, note.text, random);
          pending.push_back(note);
          next_write += interval;
        }
      }
      const auto rows = fresh_rows(world);
      collect(rows, heard_pending, heard_lag, ended);
      collect(rows, pending, lags, ended);
      if (watcher->ended()) fail("the watcher ended:\n" + watcher->output());
      std::this_thread::sleep_for(kPoll);
    }
    out.recovery_pass = full_pass_seconds(watcher->output(), before_kill).value_or(0);
    out.heard_recovery = heard_lag.seconds.empty() ? -1 : heard_lag.seconds.front();
    out.during = lags;
    progress(fmt::format("{}: the recovery pass took {:.1f} s; {} notes written during it", tag, out.recovery_pass,
                         lags.seconds.size() + lags.unlanded));

    // A stop while the front is down, with a note heard and not landed.
    test::restart_db_front(
        [&] {
          heard = write_heard(*watcher, tag);
          watcher->signal(SIGTERM);
          static_cast<void>(watcher->wait_exit());
        },
        SIGKILL);
    watcher.reset();
    const auto started = Clock::now();
    watcher = std::make_unique<test::ServiceProcess>(program, std::vector<std::string>{}, env(),
                                                     world.module_root->path().string());
    heard->from = started;
    pending = {*heard};
    Lags restart;
    while (!pending.empty()) {
      collect(fresh_rows(world), pending, restart, started + kPassLimit);
      if (watcher->ended()) fail("the watcher ended:\n" + watcher->output());
      std::this_thread::sleep_for(kPoll);
    }
    out.heard_restart = restart.seconds.empty() ? -1 : restart.seconds.front();
    // The first pass that finishes well is the start's full pass; its line
    // comes after the subtree's.
    if (!waits_for(*watcher, 0, "pass_ok=true")) fail("no start:\n" + watcher->output());
    out.restart_pass = full_pass_seconds(watcher->output(), 0).value_or(0);
    watcher->signal(SIGTERM);
    static_cast<void>(watcher->wait_exit());
    return out;
  }
};

void print(const std::string& build, int round, const Round& r) {
  std::printf("%-9s %5d %9.1f %9.1f %6zu %8.3f %8.3f %8.3f %8zu %10.3f %9.1f %10.3f\n", build.c_str(), round,
              r.startup_pass, r.recovery_pass, r.during.seconds.size(), percentile(r.during.seconds, 0.5),
              percentile(r.during.seconds, 0.95), percentile(r.during.seconds, 1.0), r.during.unlanded,
              r.heard_recovery, r.restart_pass, r.heard_restart);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const auto interval = std::chrono::milliseconds(argc > 3 ? std::max(10, std::atoi(argv[3])) : 1000);
  const char* baseline = std::getenv("KAVRO_RECOVERY_BENCH_BASELINE");

  const test::TempDir storage;
  test::use_db_front_storage(test::bench_storage(storage.path() / "db"));
  auto world = test::make_watcher_world("recovery");
  const stdfs::path root = world->module_root->path() / "system" / "modules" / "alpha";
  for (int i = 0; i < notes; ++i) {
    const auto path = root / fmt::format("notes/d{:04}/n{:06}.md", i / 100, i);
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << fmt::format("# Note {}\n\nSome text of a small note.\n", i);
  }
  Bench bench{*world, root, interval};
  {
    const auto start = Clock::now();
    test::ServiceProcess first(KAVRO_DEDIDIV_PROGRAM, {}, bench.env(), world->module_root->path().string());
    if (!waits_for(first, 0, "pass_ok=true")) fail("no projection:\n" + first.output());
    progress(fmt::format("{} notes projected in {:.1f} s", notes, seconds(Clock::now() - start)));
    first.signal(SIGTERM);
    static_cast<void>(first.wait_exit());
  }

  std::vector<std::pair<std::string, std::string>> builds = {{"this", KAVRO_DEDIDIV_PROGRAM}};
  if (baseline != nullptr && *baseline != '\0') builds.emplace_back("baseline", baseline);
  std::printf("recovery_lag_bench: %d notes, a note every %d ms during the recovery pass\n", notes,
              static_cast<int>(interval.count()));
  std::printf("%-9s %5s %9s %9s %6s %8s %8s %8s %8s %10s %9s %10s\n", "build", "round", "start_s", "recov_s", "notes",
              "p50_s", "p95_s", "max_s", "unlanded", "heard_s", "restart_s", "resumed_s");
  std::map<std::string, std::vector<Round>> results;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [name, program] : builds) {
      auto r = bench.run(program, fmt::format("{}-{}", name, round));
      print(name, round, r);
      results[name].push_back(r);
    }
  }
  if (results.contains("baseline")) {
    for (int round = 0; round < rounds; ++round) {
      const auto& b = results["baseline"][round];
      const auto& t = results["this"][round];
      const auto ratio = [](double over, double under) { return under > 0 ? over / under : 0.0; };
      std::printf("round %d, baseline over this: recovery p50 %.1f, p95 %.1f, heard note %.1f, resumed note %.1f\n",
                  round + 1, ratio(percentile(b.during.seconds, 0.5), percentile(t.during.seconds, 0.5)),
                  ratio(percentile(b.during.seconds, 0.95), percentile(t.during.seconds, 0.95)),
                  ratio(b.heard_recovery, t.heard_recovery), ratio(b.heard_restart, t.heard_restart));
    }
  }
  test::stop_db_front();
  return 0;
}
