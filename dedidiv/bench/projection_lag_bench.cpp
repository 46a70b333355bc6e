// The lag between the disk and the database while people edit notes: the
// watcher program runs against a front of its own (the local stack's
// storage, test::bench_storage), writers edit their notes continuously, and a reader polls
// the projection; a write's lag is the time from the write on disk to the
// first poll that finds its text (or a later one of the same note) in the
// note's row. Phases in one run: one writer (the baseline), then as many
// as named (32 unless named) writing the way the service does (a temporary
// sibling renamed over the note), then as many writing in place (truncate
// and write, as an editor saving in place does). Run by hand, in an
// optimised build for figures:
//
//   build-rel/dedidiv/bench/projection_lag_bench [seconds] [writers] [interval_ms]
//
// Each phase writes for `seconds` (60 unless named), each writer one of its
// four notes every `interval_ms` (250 unless named), then waits until every
// write has landed (at most two minutes). The reader polls every 50 ms, so
// a lag is known to within that. KAVRO_LAG_BENCH_WATCHER names another
// build of the watcher program to run instead of this build's.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

constexpr int kNotesPerWriter = 4;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kSettle = std::chrono::minutes(2);
// Another build of the watcher (an earlier one, to compare) when named.
std::string watcher_program() {
  const char* named = std::getenv("KAVRO_LAG_BENCH_WATCHER");
  return named != nullptr && *named != '\0' ? named : KAVRO_DEDIDIV_PROGRAM;
}

std::string note_path(int writer, int note) { return fmt::format("w{:02}/note-{}.md", writer, note); }

// A note of about a kilobyte whose version can be read back from its text.
std::string note_text(int writer, int note, std::uint64_t version) {
  std::string text = fmt::format("# Note {} {}\n\nversion: {}\n\n", writer, note, version);
  while (text.size() < 1000) text += "Some text of a note being edited, line after line. ";
  return text + "\n";
}

std::optional<std::uint64_t> version_of(const std::string& body) {
  const auto at = body.find("version: ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(body.c_str() + at + 9, nullptr, 10);
}

void write_in_place(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The service's road: a hidden temporary sibling (a name the projection
// skips), then one rename over the note.
void write_by_rename(const stdfs::path& path, const std::string& text, std::mt19937_64& random) {
  const auto temp = path.parent_path() / fmt::format(".kavro-create-{:016x}{:016x}.tmp", random(), random());
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
  stdfs::rename(temp, path);
}

struct Note {
  std::mutex mutex;
  // Each write's version and when it was on disk, in order; `landed` counts
  // the ones the database has shown.
  std::vector<std::pair<std::uint64_t, Clock::time_point>> writes;
  std::size_t landed = 0;
  std::uint64_t next = 1;
};

struct Phase {
  std::string name;
  int writers = 1;
  bool in_place = false;
};

struct Outcome {
  std::vector<double> lags;  // seconds
  std::size_t writes = 0;
  std::size_t unlanded = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The version each note's row holds now.
std::map<std::string, std::uint64_t> projected(const test::TestDatabase& module) {
  std::map<std::string, std::uint64_t> out;
  nlohmann::json rows;
  try {
    rows = test::expect_ok(test::root_sql(module, R"(
      SELECT fn::grant_path(dir, name, file_type) AS path,
          type::record('repo_node_body', record::id(id)).body AS body FROM repo_node WHERE file_type = 'md';)"))
               .back();
  } catch (const std::exception& e) {
    // A poll the front did not answer is the next poll's to make up.
    std::fprintf(stderr, "projection_lag_bench: poll failed: %s\n", e.what());
    return out;
  }
  for (const auto& row : rows) {
    if (!row.is_object() || !row.contains("path") || !row.contains("body") || !row["body"].is_string()) continue;
    if (auto v = version_of(row["body"].get<std::string>())) out[row["path"].get<std::string>()] = *v;
  }
  return out;
}

// Marks every write whose version (or a later one) the row holds as landed at `now`.
void record_landed(std::map<std::string, std::unique_ptr<Note>>& notes,
                   const std::map<std::string, std::uint64_t>& rows, Clock::time_point now, std::vector<double>& lags) {
  for (auto& [path, note] : notes) {
    auto found = rows.find(path);
    if (found == rows.end()) continue;
    std::lock_guard lock(note->mutex);
    while (note->landed < note->writes.size() && note->writes[note->landed].first <= found->second) {
      lags.push_back(std::chrono::duration<double>(now - note->writes[note->landed].second).count());
      ++note->landed;
    }
  }
}

Outcome run_phase(const test::WatcherWorld& world, const stdfs::path& root, const Phase& phase,
                  std::chrono::seconds length, std::chrono::milliseconds interval, int all_writers) {
  std::map<std::string, std::unique_ptr<Note>> notes;
  for (int w = 0; w < all_writers; ++w) {
    for (int n = 0; n < kNotesPerWriter; ++n) notes.emplace(note_path(w, n), std::make_unique<Note>());
  }
  // The versions go on from what the notes hold.
  const auto start_rows = projected(world.module);
  for (auto& [path, note] : notes) {
    auto found = start_rows.find(path);
    note->next = (found == start_rows.end() ? 0 : found->second) + 1;
  }

  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < phase.writers; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 random(static_cast<std::uint64_t>(w) + 1);
      for (int turn = 0; writing.load(); ++turn) {
        const int n = turn % kNotesPerWriter;
        const auto path = note_path(w, n);
        auto& note = *notes.at(path);
        std::uint64_t version = 0;
        {
          std::lock_guard lock(note.mutex);
          version = note.next++;
        }
        const auto text = note_text(w, n, version);
        if (phase.in_place) {
          write_in_place(root / path, text);
        } else {
          write_by_rename(root / path, text, random);
        }
        {
          std::lock_guard lock(note.mutex);
          note.writes.emplace_back(version, Clock::now());
        }
        std::this_thread::sleep_for(interval);
      }
    });
  }

  Outcome out;
  const auto started = Clock::now();
  auto stop_writing = started + length;
  auto give_up = stop_writing + kSettle;
  for (;;) {
    const auto now = Clock::now();
    if (writing.load() && now >= stop_writing) {
      writing.store(false);
      for (auto& t : writers) t.join();
      writers.clear();
    }
    const auto rows = projected(world.module);
    record_landed(notes, rows, Clock::now(), out.lags);
    if (!writing.load()) {
      std::size_t left = 0;
      for (auto& [path, note] : notes) {
        std::lock_guard lock(note->mutex);
        left += note->writes.size() - note->landed;
      }
      if (left == 0 || Clock::now() >= give_up) {
        out.unlanded = left;
        break;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  for (auto& [path, note] : notes) out.writes += note->writes.size();
  return out;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
  const int writers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
  const auto interval = std::chrono::milliseconds(argc > 3 ? std::max(1, std::atoi(argv[3])) : 250);

  const test::TempDir storage;
  test::use_db_front_storage(test::bench_storage(storage.path() / "db"));
  auto world = test::make_watcher_world("lag");
  const stdfs::path root = world->module_root->path() / "system" / "modules" / "alpha";
  for (int w = 0; w < writers; ++w) {
    for (int n = 0; n < kNotesPerWriter; ++n) {
      stdfs::create_directories((root / note_path(w, n)).parent_path());
      write_in_place(root / note_path(w, n), note_text(w, n, 0));
    }
  }

  test::ServiceProcess watcher(watcher_program(), {}, world->environment({{"KAVRO_LOG", "kavro_dedidiv=info,warn"}}),
                               world->module_root->path().string());
  if (!watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED", std::chrono::seconds(300))) {
    std::fprintf(stderr, "projection_lag_bench: the watcher did not start:\n%s\n", watcher.output().c_str());
    test::stop_db_front();
    return 1;
  }

  const std::vector<Phase> phases = {
      {"1 writer, renamed over", 1, false},
      {fmt::format("{} writers, renamed over", writers), writers, false},
      {fmt::format("{} writers, in place", writers), writers, true},
  };
  std::printf("projection_lag_bench: %d s a phase, a write every %d ms a writer, %d notes a writer\n",
              static_cast<int>(length.count()), static_cast<int>(interval.count()), kNotesPerWriter);
  std::printf("%-28s %7s %8s %8s %8s %8s %7s %7s %8s\n", "phase", "writes", "p50 s", "p95 s", "max s", "unlanded",
              "passes", "failed", "changed");
  int status = 0;
  for (const auto& phase : phases) {
    const auto before = watcher.output().size();
    const auto outcome = run_phase(*world, root, phase, length, interval, writers);
    const auto log = watcher.output().substr(before);
    std::printf("%-28s %7zu %8.3f %8.3f %8.3f %8zu %7zu %7zu %8zu\n", phase.name.c_str(), outcome.writes,
                percentile(outcome.lags, 0.50), percentile(outcome.lags, 0.95), percentile(outcome.lags, 1.0),
                outcome.unlanded, count(log, "MODULE_REPO_PASS_FINISHED"), count(log, "MODULE_REPO_RECONCILE_FAILED"),
                count(log, "MODULE_REPO_FILE_CHANGED_AFTER_CAPTURE"));
    std::fflush(stdout);
    if (outcome.unlanded != 0) status = 1;
  }
  watcher.signal(SIGTERM);
  static_cast<void>(watcher.wait_exit());
  test::stop_db_front();
  return status;
}
