// A bot turn's own cost: a short reply asked through the bot_ask tool (the
// admission, the audit row, the ask, the reply context, the drive loop and
// the settlement) against the scripted messages endpoint on 127.0.0.1,
// which answers at once. For each turn it takes the time from the call to
// the model request arriving (before), from the answer's last byte to the
// call's return (after), and the provider's own time between them (the
// baseline); it prints the medians over the turns and the turn's whole time
// against the provider's. Then it lists the database front's requests of one
// turn with the front's own time for each, so the round trips show; with
// --trace the front logs at trace and the list shows, for each request in
// order, whether it came before the model request or after the answer, who
// ran it, the front's and the engine's time and the statement (shortened),
// with the sums per phase and principal, then what a bare statement and the
// session check of the functions' permission clauses cost the engine as the
// asker and as root. Run by hand in an optimised build:
//
//   build-rel/services/mcp/bench/bot_turn_cost_bench [turns] [--trace]
//
// Starts its own front on the local stack's storage (test::bench_storage:
// KAVRO_BENCH_DB_SYNC and KAVRO_BENCH_STORAGE choose another) and the kernel
// schema (the admission tests' world); KAVRO_BENCH_STACK names another
// checkout whose front and kernel schema to run with (an older one, as the
// baseline of a change). Only 127.0.0.1 is contacted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "db_front.hpp"
#include "fake_messages_server.hpp"
#include "front_requests.hpp"
#include "kernel_fixture.hpp"
#include "log/logger.hpp"
#include "reply_model_binding.hpp"
#include "request/request_session.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace {

namespace test = kavro::test;
using njson = nlohmann::json;
using Server = kavro::ai::test::FakeMessagesServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bot_turn_cost_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

std::string sse(std::string_view type, const njson& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data.dump());
}

// A short answer: one text event, the usage and the end.
std::string short_answer() {
  std::string out = sse("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 3}}}}}});
  out += sse(
      "content_block_delta",
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hello there."}}}});
  out += sse("message_delta",
             {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}});
  out += sse("message_stop", {{"type", "message_stop"}});
  return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The front writes its log lines after the answer is out.
std::vector<std::string> settled_front_lines() {
  auto last = kavro::bench::front_request_lines();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    auto now = kavro::bench::front_request_lines();
    if (now.size() == last.size()) return now;
    last = std::move(now);
  }
  return last;
}

// The traced turn's requests by phase: before the model request arrived,
// while it ran, after its answer.
void print_trace(const std::vector<kavro::bench::FrontRequest>& requests, std::chrono::system_clock::time_point asked,
                 std::chrono::system_clock::time_point answered) {
  struct Sum {
    int count = 0;
    double front_ms = 0;
    double engine_ms = 0;
  };
  const auto phase_of = [&](const kavro::bench::FrontRequest& r) {
    if (r.finished <= asked) return "before";
    return r.finished >= answered ? "after" : "during";
  };
  fmt::print("requests of one turn: phase, n, principal, front ms, engine ms, statement\n");
  std::vector<std::pair<std::string, Sum>> sums;
  const auto add = [&sums](const std::string& key, const kavro::bench::FrontRequest& r) {
    auto it = std::find_if(sums.begin(), sums.end(), [&key](const auto& s) { return s.first == key; });
    if (it == sums.end()) it = sums.insert(sums.end(), {key, Sum{}});
    ++it->second.count;
    it->second.front_ms += r.front_ms;
    it->second.engine_ms += r.engine_ms;
  };
  int n = 0;
  for (const auto& r : requests) {
    const std::string phase = phase_of(r);
    fmt::print("  {:<6} {:>2} {:<7} {:>7.2f} {:>7.2f} {}\n", phase, ++n, r.principal, r.front_ms, r.engine_ms,
               r.statement.empty() ? r.request : r.statement);
    add(phase, r);
    add(phase + " as " + r.principal, r);
  }
  for (const auto& [key, sum] : sums) {
    fmt::print("  {}: {} requests, front {:.2f} ms, engine {:.2f} ms\n", key, sum.count, sum.front_ms, sum.engine_ms);
  }
}

// What one statement costs the engine as the asker and as root, medians of
// kProbes runs each: the floor every request of the turn pays, and the
// session check every row function's permission clause runs.
void print_probes(const kavro::tool_kit::ServiceContext& asker, const test::TestDatabase& root_module) {
  constexpr int kProbes = 20;
  auto admitted = test::run(kavro::audit::admit_for_tool(asker, "root"));
  check(admitted.has_value(), admitted ? "" : "the probe's admission failed: " + admitted.error());
  const std::vector<std::string> probes{"RETURN true;", "RETURN fn::session_live();",
                                        "RETURN [fn::session_live(), fn::session_live(), fn::session_live()];"};
  fmt::print("engine time of one statement (medians of {}): as the asker | as root\n", kProbes);
  for (const auto& probe : probes) {
    std::vector<double> as_asker, as_root;
    for (int i = 0; i < kProbes; ++i) {
      const auto seen = settled_front_lines().size();
      auto answer = test::run(kavro::request::request_query(*admitted, probe));
      check(answer.has_value(), "the probe failed as the asker: " + probe);
      (void)test::root_sql(root_module, probe);
      const auto lines = kavro::bench::front_requests();
      // The asker's request, then root's, after what was logged before.
      for (std::size_t k = seen; k < lines.size(); ++k) {
        (lines[k].principal == "root" ? as_root : as_asker).push_back(lines[k].engine_ms);
      }
    }
    check(!as_asker.empty() && !as_root.empty(), "the probes were not logged");
    fmt::print("  {:<72} {:>6.2f} | {:>6.2f} ms\n", probe, median(as_asker), median(as_root));
  }
  (void)kavro::request::finish_request_session(std::move(*admitted));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--trace") {
      trace = true;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  const int turns = !positional.empty() ? std::stoi(positional[0]) : 20;
  check(turns >= 1 && turns <= 1000, "turns is 1 to 1000");
  constexpr int kWarmUp = 2;
  auto options = kavro::log::options_from_environment();
  if (options.filter.empty()) options.filter = "warn";
  (void)kavro::log::install(options);
  if (const char* stack = std::getenv("KAVRO_BENCH_STACK"); stack != nullptr && *stack != '\0') {
    test::use_db_front_checkout(stack);
    test::use_kernel_checkout(stack);
    fmt::print("front and kernel: {}\n", stack);
  }
  static test::TempDir storage;
  const auto storage_url = test::bench_storage(storage.path() / "db");
  test::use_db_front_storage(storage_url);
  std::printf("storage: %s\n", storage_url.c_str());
  test::use_db_front_log_level(trace ? "trace" : "debug");
  (void)test::db_front();

  const auto& world = test::admission_world();
  test::put_on_disk(world.registry, "system/declaration.json", "{}\n");
  test::value_in(world.registry,
                 "CREATE bot SET name = 'Quick talker', key = 'quick-talker', db_user = user:agent_turn_bench, "
                 "created_by = user:turn_bench_asker; RETURN true;");
  const auto asker = test::root_user_context("turn_bench_asker", false);
  const auto admin = test::root_admin_context("turn_bench_admin");

  std::vector<Server::Answer> script(static_cast<std::size_t>(turns + kWarmUp),
                                     Server::Answer{Server::Piece{short_answer()}});
  Server server(std::move(script));
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", server.base_url().c_str(), 1);
  if (auto failed = kavro::bench::bind_reply_model(admin, "turn_bench", "turn bench")) check(false, *failed);

  std::vector<double> before, after, provider, whole;
  std::vector<std::string> one_turn;
  std::vector<kavro::bench::FrontRequest> traced;
  std::chrono::system_clock::time_point traced_asked, traced_answered;
  for (int i = 0; i < turns + kWarmUp; ++i) {
    const auto lines_before = settled_front_lines();
    const auto requests_before = trace && i == kWarmUp ? kavro::bench::front_requests().size() : 0;
    const auto start = Clock::now();
    auto asked = test::run_builtin(
        asker, "bot_ask", {{"module", "root"}, {"name", "Quick talker"}, {"body", fmt::format("hello {}", i)}});
    const auto end = Clock::now();
    check(asked.has_value(), asked ? "" : "the ask failed: " + asked.error().text);
    const auto outcome = njson::parse(*asked, nullptr, false);
    check(outcome.is_object() && outcome.value("outcome", "") == "reply" && outcome.value("status", "") == "done",
          "the reply did not end done: " + asked->substr(0, 300));
    const auto requested = server.request_times();
    const auto answered = server.answered_times();
    check(requested.size() == static_cast<std::size_t>(i + 1) && answered.size() == requested.size(),
          "one model request per turn was expected");
    if (i == kWarmUp) {
      const auto lines_after = settled_front_lines();
      one_turn.assign(lines_after.begin() + static_cast<std::ptrdiff_t>(lines_before.size()), lines_after.end());
      if (trace) {
        auto all = kavro::bench::front_requests();
        traced.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(requests_before, all.size())), all.end());
        // The server's times are on the steady clock, the front's lines on the wall clock.
        const auto wall = std::chrono::system_clock::now();
        const auto steady = Clock::now();
        const auto to_wall = [&](Clock::time_point t) {
          return wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady - t);
        };
        traced_asked = to_wall(requested.back());
        traced_answered = to_wall(answered.back());
      }
    }
    if (i < kWarmUp) continue;
    before.push_back(ms(requested.back() - start));
    after.push_back(ms(end - answered.back()));
    provider.push_back(ms(answered.back() - requested.back()));
    whole.push_back(ms(end - start));
  }

  const double provider_ms = median(provider);
  const double whole_ms = median(whole);
  fmt::print(
      "bot turn, medians of {} turns (ms): before the model request {:.1f} | after the answer {:.1f} | "
      "provider {:.2f} | whole turn {:.1f} | provider / whole turn {:.4f}\n",
      turns, median(before), median(after), provider_ms, whole_ms, provider_ms / whole_ms);
  fmt::print("database front requests of one turn: {}\n", one_turn.size());
  if (trace) {
    print_trace(traced, traced_asked, traced_answered);
    print_probes(asker, world.registry);
  } else {
    for (const auto& line : one_turn) fmt::print("  {}\n", line);
  }
  test::stop_db_front();
  return 0;
}
