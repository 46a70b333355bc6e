// A long bot reply streamed through the reply's drive loop (bot_ask, the
// model call step, the text writes, the settlement) against the scripted
// messages endpoint on 127.0.0.1, at several reply sizes in 5-character
// text events, either at once or paced like a model (`pace` characters a
// second, in 50-character pieces). For each size it prints this process's
// CPU seconds for the reply (the drive loop, the stream reader and the
// fake's writes), the reply-row writes, the characters the database stored
// over all of them (each write stores the whole row), and the bytes the
// database front read while the reply ran (everything the service sent it),
// each against the reply's size: a cost that grows with the square of the
// reply shows as a per-character figure that grows with the size. Run by
// hand in an optimised build:
//
//   build-rel/services/mcp/bench/bot_reply_bench [largest [rounds [pace [size...]]]]
//
// The sizes are the largest and three halvings, or the ones given.
//
// Starts its own front and kernel schema (the admission tests' world); only
// 127.0.0.1 is contacted.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "bot_rows/bearer.hpp"
#include "bot_turn/bot_ask.hpp"
#include "db_front.hpp"
#include "fake_messages_server.hpp"
#include "log/logger.hpp"
#include "reply_model_binding.hpp"
#include "run_awaitable.hpp"

namespace {

namespace test = kavro::test;
using njson = nlohmann::json;
using Server = kavro::ai::test::FakeMessagesServer;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bot_reply_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::string sse(std::string_view type, const njson& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data.dump());
}

constexpr std::size_t kPieceChars = 50;

// One answer of `chars` characters in 5-character text events: one piece,
// or (paced) a first piece of kPieceChars and the rest held in pieces of
// as many, the end held last.
Server::Answer reply_answer(std::size_t chars, bool paced) {
  Server::Answer answer{Server::Piece{
      sse("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 3}}}}}}), false}};
  for (std::size_t i = 0; i < chars / 5; ++i) {
    if (paced && i > 0 && i % (kPieceChars / 5) == 0) answer.push_back(Server::Piece{"", true});
    answer.back().events +=
        sse("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", 0},
                                    {"delta", {{"type", "text_delta"}, {"text", fmt::format("{:05}", i % 100000)}}}});
  }
  if (paced) answer.push_back(Server::Piece{"", true});
  answer.back().events +=
      sse("message_delta",
          {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}});
  answer.back().events += sse("message_stop", {{"type", "message_stop"}});
  return answer;
}

// Lets the held pieces go at `pace` characters a second until stopped.
class Pacer {
 public:
  Pacer(Server& server, std::size_t pieces, double pace)
      : thread_([this, &server, pieces, pace] {
          const auto gap = std::chrono::duration<double>(static_cast<double>(kPieceChars) / pace);
          auto next = std::chrono::steady_clock::now();
          for (std::size_t i = 0; i < pieces && !stop_; ++i) {
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
            std::this_thread::sleep_until(next);
            server.release();
          }
        }) {}
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;
  ~Pacer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

njson root_value(std::string_view sql) { return test::value_in(test::admission_world().registry, sql); }

struct Figures {
  double cpu = 0;
  std::int64_t writes = 0;
  std::int64_t chars_written = 0;
  std::uint64_t front_read = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::stoul(argv[1]) : 500000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const double pace = argc > 3 ? std::stod(argv[3]) : 0;
  check(largest >= 5 && largest <= 500000, "the largest reply is 5 to 500000 characters");
  check(pace >= 0, "the pace is 0 (at once) or characters a second");
  auto options = kavro::log::options_from_environment();
  if (options.filter.empty()) options.filter = "warn";
  (void)kavro::log::install(options);
  (void)test::db_front();

  const auto& world = test::admission_world();
  test::put_on_disk(world.registry, "system/declaration.json", "{}\n");
  // Every change of a bot reply row's body, counted by the database itself.
  root_value(
      "DEFINE TABLE OVERWRITE bench_body_write SCHEMALESS PERMISSIONS FULL; "
      "DEFINE EVENT OVERWRITE bench_body_writes ON channel_message WHEN $event = 'UPDATE' AND $after.role = 'bot' "
      "AND $before.body != $after.body THEN { CREATE bench_body_write SET reply = <string>$after.id, "
      "chars = string::len($after.body) }; RETURN true;");

  const auto asker = test::root_user_context("bench_asker", false);
  auto session = test::run(kavro::audit::admit_for_tool(asker, "root"));
  check(session.has_value(), "the asker was not admitted");
  root_value(
      "CREATE bot SET name = 'Long talker', key = 'long-talker', db_user = user:agent_bench, created_by = "
      "user:bench_asker; RETURN true;");
  const auto admin = test::root_admin_context("bench_admin");

  std::vector<std::size_t> sizes;
  for (int i = 4; i < argc; ++i) sizes.push_back(std::stoul(argv[i]) / 5 * 5);
  for (std::size_t s = largest; sizes.empty() || (argc <= 4 && s >= 5 && sizes.size() < 4); s /= 2) {
    sizes.insert(sizes.begin(), s / 5 * 5);
  }
  for (const auto size : sizes) check(size >= 5 && size <= 500000, "a reply is 5 to 500000 characters");
  fmt::print("pace: {}\n", pace > 0 ? fmt::format("{} characters/s", pace) : std::string("at once"));
  fmt::print(
      "reply chars | CPU s (median of {}) | CPU µs per 1,000 chars | writes | chars stored | stored / reply | bytes "
      "the database read | read / reply\n",
      rounds);
  int binding = 0;
  for (const auto size : sizes) {
    std::vector<Figures> runs;
    for (int round = 0; round < rounds; ++round) {
      const auto answer = reply_answer(size, pace > 0);
      Server server(std::vector<Server::Answer>{answer});
      ::setenv("KAVRO_AI_ANTHROPIC_BASE", server.base_url().c_str(), 1);
      const std::string id = fmt::format("bench_{}", ++binding);
      if (auto failed = kavro::bench::bind_reply_model(admin, id, id)) check(false, *failed);
      auto caller = kavro::bot_rows::make_reply_caller(asker);
      const double before = cpu_seconds();
      const auto read_before = test::db_front_bytes_read();
      std::optional<Pacer> pacer;
      if (pace > 0) pacer.emplace(server, answer.size() - 1, pace);
      auto asked = test::run(kavro::bot_turn::run_bot_ask(
          kavro::bot_turn::BotAskRequest{"Long talker", fmt::format("talk {} {}", size, round), std::nullopt}, *session,
          caller, std::nullopt));
      const auto front_read = test::db_front_bytes_read() - read_before;
      pacer.reset();
      const double cpu = cpu_seconds() - before;
      check(asked.has_value(), asked ? "" : "the ask failed: " + asked.error());
      const auto outcome = njson::parse(*asked);
      check(outcome.value("outcome", "") == "reply", "the reply did not end done: " + asked->substr(0, 300));
      const std::string turn = outcome.value("turn", "");
      check(root_value(fmt::format("RETURN string::len((SELECT VALUE reply.body FROM ONLY {}));", turn)) == size,
            "the reply's body is not whole");
      const auto counted = root_value(fmt::format(
          "LET $reply = <string>(SELECT VALUE reply FROM ONLY {}); RETURN [count(SELECT * FROM bench_body_write WHERE "
          "reply = $reply), math::sum(SELECT VALUE chars FROM bench_body_write WHERE reply = $reply)];",
          turn));
      runs.push_back(Figures{cpu, counted[0].get<std::int64_t>(), counted[1].get<std::int64_t>(), front_read});
    }
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.cpu < b.cpu; });
    const auto& median = runs[runs.size() / 2];
    fmt::print("{:>11} | {:>8.3f} | {:>8.1f} | {:>6} | {:>13} | {:.2f} | {:>13} | {:.2f}\n", size, median.cpu,
               median.cpu * 1e6 / (static_cast<double>(size) / 1000.0), median.writes, median.chars_written,
               static_cast<double>(median.chars_written) / static_cast<double>(size), median.front_read,
               static_cast<double>(median.front_read) / static_cast<double>(size));
    std::fflush(stdout);
  }
  root_value("REMOVE EVENT bench_body_writes ON channel_message; RETURN true;");
  test::stop_db_front();
  return 0;
}
