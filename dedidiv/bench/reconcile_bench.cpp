// Reconciliation of a module of small Markdown files (10,000 unless named)
// in folders of 100, beside a batched raw write of the same rows into the same table by the
// same principal: a full pass from an empty projection, an incremental pass
// after 1% of the files changed (the road of file events), and a full
// (repair) pass after another 1% changed. Starts its own database front.
// Run by hand, in an optimised build for figures:
//
//   build-rel/dedidiv/bench/reconcile_bench [files]
//       [--no-repair | --raw-only | --raw-parts | --raw-forms | --raw-parallel | --bulk]
//       [--batch=N]
//
// --no-repair leaves out the repair pass (it takes about as long as the
// first one). --raw-only times only the raw insert of the rows the full
// pass would make, into an empty table (a second run beside a long one,
// when the long one's own raw write would come too late). --raw-parts
// [rounds] times the raw insert with each index and the event of the
// projected tables removed in turn, and as root (medians of 3 rounds unless
// named). --raw-forms times the rows written raw in the forms of the pass's
// write (a statement per row, the text into the body row, the path lookup).
// --raw-parallel [writers] times the raw insert's batches over that many
// sessions at once (2 unless named) against one session. --bulk times,
// after the full pass, a move of half the folders in one step and then the
// removal of every note in one step, each as one event pass; a note
// written while the removal runs is projected by the next event pass.
// --batch=N writes N files a batch instead of the watcher's own number.
// KAVRO_BENCH_KERNEL names another checkout whose kernel schema the modules
// load (the kernel before a change, beside it in the same build);
// KAVRO_BENCH_FRONT another checkout whose database front runs the pass (its
// tools/surreal with its node modules: the front before a change).
//
// The front runs on the local stack's storage (test::bench_storage; with
// KAVRO_BENCH_STORAGE=surrealkv on the storage the stack had before): on the
// memory storage a transaction's cost grows with the square of the rows it
// writes, which would measure the storage rather than the pass.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/sha256.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "kernel_fixture.hpp"
#include "module_repo/reconcile_module_repo.hpp"
#include "run_awaitable.hpp"
#include "session/service_admission.hpp"
#include "session/service_query.hpp"
#include "temp_dir.hpp"
#include "watcher_world.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kavro;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 100;
// Rows per raw INSERT: large enough that round trips do not dominate.
constexpr std::size_t kRawBatch = 1000;

std::string file_path(int folder, int file) { return fmt::format("f{:03}/note-{:03}.md", folder, file); }
std::string note_text(int folder, int file) {
  return fmt::format("# Note {} {}\n\nSome text of a small note.\n", folder, file);
}

void write(const stdfs::path& path, const std::string& body) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "reconcile_bench: %s\n", what.c_str());
  test::stop_db_front();
  std::exit(1);
}

session::AdmittedModule admit(const test::WatcherWorld& world) {
  auto admitted = test::run(session::admit_configured_module_services(world.config()));
  if (!admitted || admitted->size() != 1) fail("the module was not admitted");
  return std::move(admitted->front());
}

// Each phase's time goes to stderr as soon as it is known: a run at 100,000
// notes takes an hour, and one that fails late still leaves what it measured.
void progress(std::string_view phase, double seconds) {
  std::fprintf(stderr, "reconcile_bench: %s took %.3f s\n", std::string(phase).c_str(), seconds);
  std::fflush(stderr);
}

// Files per write of the passes (`--batch=N`; the watcher's own unless named).
std::size_t files_per_batch = module_repo::kFilesPerBatch;

double reconcile(const test::WatcherWorld& world, module_repo::PathList paths, std::string_view phase,
                 module_repo::ReconcileObserver observer = {}) {
  observer.files_per_batch = files_per_batch;
  auto module = admit(world);
  const auto start = Clock::now();
  auto done = test::run(module_repo::reconcile_module_repo(module, std::move(paths), std::move(observer)));
  const double elapsed = seconds_since(start);
  if (!done) fail(done.error().display());
  progress(phase, elapsed);
  return elapsed;
}

// The rows as the reconciliation left them, for the raw writes.
json::Value projected_rows(const test::WatcherWorld& world, const std::string& where) {
  const auto rows = test::expect_ok(test::root_sql(
      world.module,
      "SELECT dir, name, file_type, content_sha256, byte_size, body, body_len, properties FROM repo_node" + where +
          ";"));
  auto value = json::read(rows.back().dump());
  if (!value) fail("rows do not read back");
  return std::move(*value);
}

// Writes `rows` in batches through one DEDIDIV session; the seconds it took.
double raw_write(const test::WatcherWorld& world, const json::Value& rows, std::string_view statement) {
  auto module = admit(world);
  auto session = test::run(session::open_dedidiv_service_session(module));
  if (!session) fail(session.error().text());
  const auto& items = rows.items();
  const auto start = Clock::now();
  auto opened_at = start;
  for (std::size_t at = 0; at < items.size(); at += kRawBatch) {
    // The service's token lives five minutes, as the pass renews its own.
    if (Clock::now() - opened_at >= module_repo::kRenewSessionAfter) {
      session = test::run(session::open_dedidiv_service_session(module));
      if (!session) fail(session.error().text());
      opened_at = Clock::now();
    }
    std::vector<json::Value> batch(items.begin() + static_cast<std::ptrdiff_t>(at),
                                   items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + kRawBatch)));
    const session::ServiceBindings bindings{{"rows", json::Value::array(std::move(batch))}};
    auto done = test::run(session::session_query_with_bindings(*session, std::string(statement), bindings));
    if (!done) fail(done.error().text());
  }
  return seconds_since(start);
}

// The rows a full pass makes of the bench's notes, built here.
json::Value made_rows(int folders) {
  std::vector<json::Value> rows;
  for (int d = 0; d < folders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const auto body = note_text(d, f);
      const auto number = [](std::size_t n) { return json::Value::number(std::to_string(n)); };
      rows.push_back(json::Value::object({
          {"dir", json::Value::string(fmt::format("f{:03}/", d)), {}},
          {"name", json::Value::string(fmt::format("note-{:03}", f)), {}},
          {"file_type", json::Value::string("md"), {}},
          {"content_sha256", json::Value::string(crypto::sha256_hex(body)), {}},
          {"byte_size", number(body.size()), {}},
          {"body", json::Value::string(body), {}},
          {"body_len", number(body.size()), {}},
          {"properties", json::Value::object({}), {}},
      }));
    }
  }
  return json::Value::array(std::move(rows));
}

void report(std::string_view name, std::size_t rows, double pass, double raw) {
  std::printf("%-34s %6zu rows  %8.3f s  %9.0f rows/s   raw %8.3f s  %9.0f rows/s   %5.1f %% of raw\n",
              std::string(name).c_str(), rows, pass, static_cast<double>(rows) / pass, raw,
              static_cast<double>(rows) / raw, 100.0 * raw / pass);
}

int rows_where(const test::WatcherWorld& world, const std::string& where) {
  const auto answer =
      test::expect_ok(test::root_sql(world.module, "RETURN count(SELECT id FROM repo_node" + where + ");"));
  return answer.back().get<int>();
}

// The seconds one lookup of a moved folder's referrers takes through the
// watcher's session, the mean of `rounds`: the key range of the link
// references the pass reads, against a read of every note's body (what a
// folder move did before), whose cost grows with the module.
struct FolderLookup {
  double by_references = 0;
  double by_bodies = 0;
};
FolderLookup folder_lookup(const test::WatcherWorld& world, int rounds) {
  auto module = admit(world);
  auto session = test::run(session::open_dedidiv_service_session(module));
  if (!session) fail(session.error().text());
  const auto time = [&](const std::string& sql) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto done = test::run(session::session_query(*session, std::string(sql)));
      if (!done) fail(done.error().text());
    }
    return seconds_since(start) / rounds;
  };
  FolderLookup out;
  out.by_references = time(
      "RETURN array::distinct(SELECT VALUE source FROM repo_link_reference WHERE key IN 'path:f000/'..'path:f0000');");
  out.by_bodies = time(
      "RETURN SELECT VALUE type::record('repo_node', record::id(id)) FROM repo_node_body WHERE file_type = 'md' AND "
      "(body CONTAINS 'f000/' OR body CONTAINS 'f000%20/');");
  return out;
}

// A part of the projected tables' schema that a row inserted into repo_node
// pays for, and the root statements that remove it before a raw insert.
struct SchemaPart {
  std::string_view label;
  std::string removal;
};

std::vector<SchemaPart> schema_parts() {
  const std::vector<std::pair<std::string_view, std::string_view>> indexes{
      {"repo_node_path_unique", "repo_node"},
      {"repo_node_dir_updated_idx", "repo_node"},
      {"repo_node_name_file_type_idx", "repo_node"},
      {"repo_node_searchable_name_ft", "repo_node"},
      {"repo_node_updated_at_idx", "repo_node"},
      {"repo_node_body_ft", "repo_node_body"},
      {"repo_node_embedding_body_hnsw", "repo_node_body"},
      {"repo_node_body_name_file_type_idx", "repo_node_body"},
  };
  const std::string event = "REMOVE EVENT repo_node_body_projection ON TABLE repo_node;";
  std::vector<SchemaPart> parts{{"nothing", ""}};
  std::string everything = event;
  for (const auto& [index, table] : indexes) {
    auto removal = fmt::format("REMOVE INDEX {} ON TABLE {};", index, table);
    everything += removal;
    parts.push_back({index, std::move(removal)});
  }
  parts.push_back({"event repo_node_body_projection", event});
  parts.push_back({"every index and the event", std::move(everything)});
  return parts;
}

// The raw insert into a fresh module's empty repo_node once for the whole
// schema, then once for each part of it removed alone, then with all of
// them removed, and once as root (no permission clause evaluated): where
// the insert's time goes. The cases alternate over `rounds` and each
// keeps its median, so a change in the machine's load reaches all alike.
int raw_parts(const json::Value& rows, int rounds) {
  const auto parts = schema_parts();
  // The parts, and last the whole schema written as root.
  std::vector<std::vector<double>> seconds(parts.size() + 1);
  int stage = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t at = 0; at <= parts.size(); ++at) {
      const auto world = test::make_watcher_world(fmt::format("parts{}", stage++));
      double took = 0;
      if (at < parts.size()) {
        if (!parts[at].removal.empty()) test::expect_ok(test::root_sql(world->module, parts[at].removal));
        took = raw_write(*world, rows, "INSERT INTO repo_node $rows RETURN NONE;");
        progress(fmt::format("raw insert without {}", parts[at].label), took);
      } else {
        const auto& items = rows.items();
        const auto start = Clock::now();
        for (std::size_t from = 0; from < items.size(); from += kRawBatch) {
          const std::vector<json::Value> batch(
              items.begin() + static_cast<std::ptrdiff_t>(from),
              items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), from + kRawBatch)));
          test::expect_ok(test::root_sql(
              world->module,
              "INSERT INTO repo_node " + json::write_compact(json::Value::array(batch)) + " RETURN NONE;"));
        }
        took = seconds_since(start);
        progress("raw insert as root", took);
      }
      seconds[at].push_back(took);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double whole = median(seconds.front());
  std::printf(
      "reconcile_bench: %zu rows inserted raw in batches of %zu, one part of the schema removed at a time, "
      "medians of %d rounds\n",
      rows.items().size(), kRawBatch, rounds);
  std::printf("%-36s %10s %12s\n", "removed", "seconds", "share saved");
  for (std::size_t at = 0; at <= parts.size(); ++at) {
    const double m = median(seconds[at]);
    const std::string label = at < parts.size() ? std::string(parts[at].label) : "(as root: no permission clause)";
    std::printf("%-36s %10.3f %11.1f %%\n", label.c_str(), m, 100.0 * (whole - m) / whole);
  }
  return 0;
}

// The writes a full pass makes of each new note, raw, in the steps it adds
// to the raw insert: each row created by its own statement in a loop (as
// the pass does), then with the note's text written into its body row, then
// with the path lookup the pass makes before it: what the pass's write costs
// beyond the bulk insert, before its guards and link work.
int raw_forms(const json::Value& rows) {
  struct Form {
    std::string_view label;
    std::string statement;
  };
  // The row's fields as the pass sets them on a new row.
  const std::string create =
      "CREATE $made SET dir = $r.dir, name = $r.name, file_type = $r.file_type, content_sha256 = $r.content_sha256, "
      "byte_size = $r.byte_size, body_len = $r.body_len, properties = $r.properties RETURN NONE;";
  const std::string made = "LET $made = type::record('repo_node', rand::id());";
  const std::string text = "UPDATE type::record('repo_node_body', record::id($made)) SET body = $r.body RETURN NONE;";
  const Form forms[] = {
      {"INSERT of the batch", "INSERT INTO repo_node $rows RETURN NONE;"},
      {"CREATE of each row", "FOR $r IN $rows { " + made + create + " };"},
      {"CREATE, then its text", "FOR $r IN $rows { " + made + create + text + " };"},
      {"path lookup, CREATE, its text",
       "FOR $r IN $rows { LET $dir = $r.dir; LET $name = $r.name; LET $file_type = $r.file_type; "
       "IF array::len(SELECT VALUE id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $file_type "
       "LIMIT 1) = 0 { " +
           made + create + text + " }; };"},
  };
  std::vector<std::pair<std::string_view, double>> measured;
  int stage = 0;
  for (const auto& form : forms) {
    const auto world = test::make_watcher_world(fmt::format("forms{}", stage++));
    const double took = raw_write(*world, rows, form.statement);
    progress(form.label, took);
    measured.emplace_back(form.label, took);
    if (&form == &forms[std::size(forms) - 1]) {
      // The index the engine takes for the path lookup (the unique one).
      const auto plan = test::expect_ok(test::root_sql(
          world->module,
          "LET $dir = 'f000/'; LET $name = 'note-007'; LET $file_type = 'md'; SELECT VALUE id FROM repo_node "
          "WHERE dir = $dir AND name = $name AND file_type = $file_type LIMIT 1 EXPLAIN;"));
      std::printf("the path lookup's plan: %s\n", plan.back().dump().c_str());
    }
  }
  std::printf("reconcile_bench: %zu rows written raw in batches of %zu, in the forms of a full pass's write\n",
              rows.items().size(), kRawBatch);
  for (const auto& [label, took] : measured) {
    std::printf("%-36s %10.3f s %9.0f rows/s %6.2f of the INSERT's time\n", std::string(label).c_str(), took,
                static_cast<double>(rows.items().size()) / took, took / measured.front().second);
  }
  return 0;
}

// The raw insert's batches sent over `writers` sessions at once, against
// the same batches over one session, into fresh modules, alternating over
// two rounds: whether the engine runs writes of one table side by side.
int raw_parallel(const json::Value& rows, int writers) {
  const auto& items = rows.items();
  std::vector<json::Value> batches;
  for (std::size_t at = 0; at < items.size(); at += kRawBatch) {
    batches.push_back(json::Value::array(
        std::vector<json::Value>(items.begin() + static_cast<std::ptrdiff_t>(at),
                                 items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + kRawBatch)))));
  }
  int stage = 0;
  const auto insert = [&](int sessions) {
    const auto world = test::make_watcher_world(fmt::format("parallel{}", stage++));
    std::vector<std::string> failures(static_cast<std::size_t>(sessions));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < sessions; ++w) {
      threads.emplace_back([&, w] {
        auto module = admit(*world);
        auto session = test::run(session::open_dedidiv_service_session(module));
        if (!session) {
          failures[static_cast<std::size_t>(w)] = session.error().text();
          return;
        }
        for (std::size_t b = static_cast<std::size_t>(w); b < batches.size(); b += static_cast<std::size_t>(sessions)) {
          const session::ServiceBindings bindings{{"rows", batches[b]}};
          auto done = test::run(
              session::session_query_with_bindings(*session, "INSERT INTO repo_node $rows RETURN NONE;", bindings));
          if (!done) {
            failures[static_cast<std::size_t>(w)] = done.error().text();
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const double took = seconds_since(start);
    for (const auto& f : failures) {
      if (!f.empty()) fail("a writer failed: " + f);
    }
    if (rows_where(*world, "") != static_cast<int>(items.size())) fail("rows are missing after the insert");
    progress(fmt::format("raw insert over {} session(s)", sessions), took);
    return took;
  };
  std::vector<double> one;
  std::vector<double> many;
  for (int round = 0; round < 2; ++round) {
    one.push_back(insert(1));
    many.push_back(insert(writers));
  }
  std::printf("reconcile_bench: %zu rows inserted raw in batches of %zu\n", items.size(), kRawBatch);
  for (int round = 0; round < 2; ++round) {
    std::printf("round %d: one session %8.3f s, %d sessions at once %8.3f s (%.2f of one session's time)\n", round + 1,
                one[static_cast<std::size_t>(round)], writers, many[static_cast<std::size_t>(round)],
                many[static_cast<std::size_t>(round)] / one[static_cast<std::size_t>(round)]);
  }
  return 0;
}

// Half the folders moved in one step, then every note removed in one step.
int bulk(const test::WatcherWorld& world, const stdfs::path& root, int folders, std::size_t total) {
  const auto lookup = folder_lookup(world, 5);
  std::vector<std::string> events;
  for (int d = 0; d < folders / 2; ++d) {
    const auto name = fmt::format("f{:03}", d);
    stdfs::create_directories(root / "moved");
    stdfs::rename(root / name, root / "moved" / name);
    events.push_back(name);
    events.push_back("moved/" + name);
  }
  const auto moved = static_cast<std::size_t>(folders / 2 * kFilesPerFolder);
  const double move = reconcile(world, events, "move in one step");
  if (rows_where(world, " WHERE string::starts_with(dir, 'moved/')") != static_cast<int>(moved)) {
    fail("the moved rows are not where the files went");
  }
  events.clear();
  for (const auto& entry : stdfs::directory_iterator(root)) {
    const auto name = entry.path().filename().string();
    if (name == ".kavro" || !entry.is_directory()) continue;
    stdfs::remove_all(entry.path());
    events.push_back(name);
  }
  module_repo::ReconcileObserver observer;
  observer.after_capture = [&root]() -> kavro::module_repo::Step<void> {
    write(root / "during.md", "# Written while the removal ran\n");
    co_return std::expected<void, kavro::module_repo::StepError>{};
  };
  const double removal = reconcile(world, events, "removal in one step", std::move(observer));
  if (rows_where(world, "") != 0) fail("rows are left after the removal");
  const double after = reconcile(world, std::vector<std::string>{"during.md"}, "the note written meanwhile");
  if (rows_where(world, " WHERE name = 'during'") != 1) fail("the note written during the removal is not projected");
  std::printf("reconcile_bench: %zu files in %d folders, moved and removed in one step each\n", total, folders);
  std::printf("%-34s %6zu rows  %8.3f s  %9.0f rows/s\n", "move of half the folders", moved, move,
              static_cast<double>(moved) / move);
  std::printf("%-34s %6zu rows  %8.3f s  %9.0f rows/s\n", "removal of every note", total, removal,
              static_cast<double>(total) / removal);
  std::printf("%-34s %6d rows  %8.3f s\n", "the note written meanwhile", 1, after);
  std::printf("a moved folder's referrers: by link references %.4f s, by every body %.4f s (%.1f times as long)\n",
              lookup.by_references, lookup.by_bodies, lookup.by_bodies / lookup.by_references);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--batch=")) {
      files_per_batch = static_cast<std::size_t>(std::max(1, std::atoi(argv[i] + 8)));
    } else {
      args.push_back(arg);
    }
  }
  const int files = !args.empty() ? std::atoi(args[0].data()) : 10000;
  const std::string_view mode = args.size() > 1 ? args[1] : std::string_view();
  const bool with_repair = mode != "--no-repair";
  const int folders = std::max(1, files / kFilesPerFolder);
  if (const char* kernel = std::getenv("KAVRO_BENCH_KERNEL"); kernel != nullptr && *kernel != '\0') {
    test::use_kernel_checkout(kernel);
    std::printf("kernel: %s\n", kernel);
  }
  if (const char* front = std::getenv("KAVRO_BENCH_FRONT"); front != nullptr && *front != '\0') {
    test::use_db_front_checkout(front);
    std::printf("front: %s\n", front);
  }
  // The storage the local stack runs on.
  const test::TempDir storage;
  test::use_db_front_storage(test::bench_storage(storage.path() / "db"));
  auto world = test::make_watcher_world("bench");
  for (const auto& [k, v] : world->environment()) ::setenv(k.c_str(), v.c_str(), 1);
  if (mode == "--raw-parts") {
    const int status = raw_parts(made_rows(folders), args.size() > 2 ? std::max(1, std::atoi(args[2].data())) : 3);
    test::stop_db_front();
    return status;
  }
  if (mode == "--raw-parallel") {
    const int status = raw_parallel(made_rows(folders), args.size() > 2 ? std::max(2, std::atoi(args[2].data())) : 2);
    test::stop_db_front();
    return status;
  }
  if (mode == "--raw-forms") {
    const int status = raw_forms(made_rows(folders));
    test::stop_db_front();
    return status;
  }
  if (mode == "--raw-only") {
    const auto rows = made_rows(folders);
    const double raw_insert = raw_write(*world, rows, "INSERT INTO repo_node $rows RETURN NONE;");
    std::printf("reconcile_bench: %zu files in %d folders, the raw insert alone\n", rows.items().size(), folders);
    std::printf("raw insert %zu rows  %8.3f s  %9.0f rows/s\n", rows.items().size(), raw_insert,
                static_cast<double>(rows.items().size()) / raw_insert);
    test::stop_db_front();
    return 0;
  }
  const stdfs::path root = world->module_root->path() / "system" / "modules" / "alpha";
  for (int d = 0; d < folders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      write(root / file_path(d, f), note_text(d, f));
    }
  }
  const auto total = static_cast<std::size_t>(folders * kFilesPerFolder);

  const double full = reconcile(*world, std::nullopt, "full pass from empty");
  if (mode == "--bulk") {
    std::printf("full pass from empty %zu rows  %8.3f s\n", total, full);
    const int status = bulk(*world, root, folders, total);
    test::stop_db_front();
    return status;
  }
  std::vector<std::string> changed;
  for (int d = 0; d < folders; ++d) {
    changed.push_back(file_path(d, 7));
    write(root / changed.back(), fmt::format("# Note {} 7\n\nEdited.\n", d));
  }
  const double incremental = reconcile(*world, changed, "incremental pass");
  double repair = 0;
  if (with_repair) {
    for (int d = 0; d < folders; ++d) write(root / file_path(d, 8), fmt::format("# Note {} 8\n\nEdited too.\n", d));
    test::expect_ok(test::root_sql(world->module, "UPSERT repo_reconciliation_request:membership SET repair = true;"));
    repair = reconcile(*world, std::vector<std::string>{}, "repair pass");
  }

  // The same rows, written raw: the 1% first (updated by path), then all of
  // them inserted into the emptied table.
  const auto one_percent = projected_rows(*world, " WHERE name = 'note-007'");
  // Plain variables in the predicate, so that the path index serves it.
  const double raw_update = raw_write(*world, one_percent, R"(FOR $r IN $rows {
    LET $dir = $r.dir; LET $name = $r.name; LET $file_type = $r.file_type;
    UPDATE repo_node SET content_sha256 = $r.content_sha256, byte_size = $r.byte_size, body = $r.body,
      body_len = $r.body_len, properties = $r.properties
      WHERE dir = $dir AND name = $name AND file_type = $file_type RETURN NONE;
  };)");
  const auto all = projected_rows(*world, "");
  progress("raw update", raw_update);
  // Into a fresh module's empty table rather than this one emptied: the
  // request that emptied 100,000 rows here once never came back, and a
  // table emptied row by row is not the empty table the full pass began on.
  const auto empty = test::make_watcher_world("bench-raw");
  const double raw_insert = raw_write(*empty, all, "INSERT INTO repo_node $rows RETURN NONE;");
  progress("raw insert", raw_insert);

  std::printf("reconcile_bench: %zu files in %d folders\n", total, folders);
  std::printf("writes in batches of at most %zu files\n", files_per_batch);
  report("full pass from empty", total, full, raw_insert);
  report("incremental pass after 1% changed", one_percent.items().size(), incremental, raw_update);
  if (with_repair) report("repair (full) pass after 1% changed", total, repair, raw_insert);
  test::stop_db_front();
  return 0;
}
