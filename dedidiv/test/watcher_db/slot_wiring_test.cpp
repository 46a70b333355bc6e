#include <functional>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/timer.hpp"
#include "module_events/event_registration.hpp"
#include "module_repo/module_retries.hpp"
#include "module_repo/reconcile_module_repo.hpp"
#include "module_repo/repo_passes.hpp"
#include "reconcile_fixture.hpp"
#include "watcher_world.hpp"

namespace kavro::module_repo {
namespace {

namespace asio = boost::asio;

std::string describe(const PathList& paths) {
  if (!paths) return "whole";
  std::string out = "[";
  for (const auto& p : *paths) out += (out.size() > 1 ? "," : "") + p;
  return out + "]";
}

struct Recorder {
  std::vector<std::string> calls;
  int conflicts_left = 0;
  bool fail_next = false;
};

WorkSlots recording_slots(Recorder& r) {
  WorkSlots slots;
  slots.register_events = [&r](EventRegistrationRequest request) -> Step<EventRegistration> {
    r.calls.push_back(request.existing ? "refresh " + describe(request.paths) : "register");
    return []() -> Step<EventRegistration> { co_return std::make_shared<int>(1); }();
  };
  slots.reconcile_module = [&r](session::AdmittedModule&, const PathList& paths, const PassCompany&) -> Step<void> {
    r.calls.push_back("reconcile " + describe(paths));
    const bool conflict = r.conflicts_left-- > 0;
    const bool fail = std::exchange(r.fail_next, false);
    return [](bool c, bool f) -> Step<void> {
      if (c) co_return std::unexpected(StepError::substrate(module::substrate::TargetTransactionConflict{"busy"}));
      if (f) co_return std::unexpected(StepError::text("disk trouble"));
      co_return std::expected<void, StepError>{};
    }(conflict, fail);
  };
  return slots;
}

struct Script {
  std::string label;
  std::vector<bool> results;
  std::vector<std::vector<std::string>> calls;
};

asio::awaitable<void> one_pass(PassReason reason, PassLoopState* state, WatcherContext* context, Recorder* r,
                               Script* script) {
  r->calls.clear();
  const bool ok = co_await run_repo_pass(reason, *state, *context);
  script->results.push_back(ok);
  script->calls.push_back(r->calls);
}

// The passes of the test, one after the other, with the marks between them;
// stops the runtime at the end (the live query tasks would keep it running).
asio::awaitable<void> scripted_passes(WatcherContext* context, Recorder* r, Script* script, asio::io_context* io) {
  PassLoopState state;
  auto clock = std::make_shared<ModuleRetries::Clock::time_point>(ModuleRetries::Clock::now());
  state.now = [clock] { return *clock; };
  const auto& label = script->label;
  co_await one_pass(PassReason::kStartup, &state, context, r, script);
  context->repo_wake->mark_paths_dirty(label, std::vector<std::string>{"docs/b.md", "docs/a.md"});
  co_await one_pass(PassReason::kEvent, &state, context, r, script);
  co_await one_pass(PassReason::kEvent, &state, context, r, script);
  context->repo_wake->mark_paths_dirty(label, std::nullopt);
  co_await one_pass(PassReason::kEvent, &state, context, r, script);
  context->repo_wake->mark_requested(label);
  co_await one_pass(PassReason::kEvent, &state, context, r, script);
  r->fail_next = true;
  context->repo_wake->mark_paths_dirty(label, std::vector<std::string>{"docs/c.md"});
  co_await one_pass(PassReason::kEvent, &state, context, r, script);
  context->repo_wake->mark_paths_dirty(label, std::vector<std::string>{"docs/d.md"});
  co_await one_pass(PassReason::kEvent, &state, context, r, script);
  *clock += module_retry_delay(1);
  co_await one_pass(PassReason::kRetry, &state, context, r, script);
  io->stop();
}

TEST(SlotWiringTest, PassesHandTheirScopesToTheSlotsInOrder) {
  auto world = test::make_watcher_world("slots");
  const std::string label = "alpha@" + world->incarnation;
  test::expect_ok(test::root_sql(world->module, R"(
    CREATE conversion_request:stale SET node = repo_node:one, path = 'one.pdf', operation = 'local_ocr',
      state = 'processing', attempt = 1, expires_at = time::now() + 1m;
  )"));
  for (const auto& [k, v] : world->environment()) ::setenv(k.c_str(), v.c_str(), 1);

  Recorder r;
  r.conflicts_left = 1;
  asio::io_context io;
  WatcherContext context;
  context.executor = io.get_executor();
  context.slots = recording_slots(r);
  Script script{label, {}, {}};
  std::string failure;
  asio::co_spawn(io, scripted_passes(&context, &r, &script, &io), [&failure](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  io.run();
  EXPECT_EQ(failure, "");
  const auto& results = script.results;
  const auto& calls = script.calls;

  using Calls = std::vector<std::string>;
  ASSERT_EQ(results, (std::vector<bool>{true, true, true, true, true, false, true, true}));
  // First pass: a new registration, then the whole module, once more after a conflict.
  EXPECT_EQ(calls[0], (Calls{"register", "reconcile whole", "reconcile whole"}));
  // Changed paths: the watches below them are refreshed, then those paths reconciled.
  EXPECT_EQ(calls[1], (Calls{"refresh [docs/a.md,docs/b.md]", "reconcile [docs/a.md,docs/b.md]"}));
  // Nothing dirty and registered: the module is skipped.
  EXPECT_EQ(calls[2], Calls{});
  // A repair: a new registration and the whole module.
  EXPECT_EQ(calls[3], (Calls{"register", "reconcile whole"}));
  // A plain request: a refresh of nothing and an empty path list.
  EXPECT_EQ(calls[4], (Calls{"refresh []", "reconcile []"}));
  // A failed module waits for its retry, whatever wakes a pass before it;
  // then it is reconciled whole with new watches.
  EXPECT_EQ(calls[5], (Calls{"refresh [docs/c.md]", "reconcile [docs/c.md]"}));
  EXPECT_EQ(calls[6], Calls{});
  EXPECT_EQ(calls[7], (Calls{"register", "reconcile whole"}));
  // The claim an earlier watcher left behind was settled at the first pass.
  EXPECT_EQ(test::expect_ok(test::root_sql(world->module, "RETURN conversion_request:stale.state;")).back(),
            "interrupted");
}

// Runs `body` on a runtime of its own until it is done; gives what it threw.
std::string run_scripted(const std::function<asio::awaitable<void>(asio::io_context*)>& body) {
  asio::io_context io;
  std::string failure;
  asio::co_spawn(io, body(&io), [&failure](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  io.run();
  return failure;
}

// A module the registry lists but that cannot be admitted waits on its own
// schedule; the module beside it keeps its watches and its passes by path.
TEST(SlotWiringTest, AModuleRefusedAdmissionBacksOffAlone) {
  auto world = test::make_watcher_world("refused");
  const std::string label = "alpha@" + world->incarnation;
  const std::string beta = "beta@0190b5a0-0000-7000-8000-00000000beta";
  for (const auto& [k, v] : world->environment()) ::setenv(k.c_str(), v.c_str(), 1);

  Recorder r;
  WatcherContext context;
  context.slots = recording_slots(r);
  auto refusing = std::make_shared<bool>(true);
  context.admit = [refusing,
                   beta]() -> asio::awaitable<std::expected<session::ServiceAdmissions, session::ModuleServiceError>> {
    auto admitted = co_await session::admit_each_module_service();
    if (admitted && *refusing) {
      admitted->refused.push_back(
          session::RefusedModule{beta, module::ModuleSubstrateError(module::substrate::TargetOperationFailed{"busy"})});
    }
    co_return admitted;
  };
  Script script{label, {}, {}};
  std::vector<std::optional<ModuleRetries::Clock::duration>> waits;
  const auto failure = run_scripted([&](asio::io_context* io) -> asio::awaitable<void> {
    context.executor = io->get_executor();
    PassLoopState state;
    const auto start = ModuleRetries::Clock::now();
    auto clock = std::make_shared<ModuleRetries::Clock::time_point>(start);
    state.now = [clock] { return *clock; };
    const auto wait_left = [&] {
      auto due = state.retries.next_due();
      waits.push_back(due ? std::optional(*due - start) : std::nullopt);
    };
    co_await one_pass(PassReason::kStartup, &state, &context, &r, &script);
    wait_left();
    // Refused again before its wait is over: the wait stays as it was.
    context.repo_wake->mark_paths_dirty(label, std::vector<std::string>{"docs/a.md"});
    co_await one_pass(PassReason::kEvent, &state, &context, &r, &script);
    wait_left();
    // Refused at its next try: the wait doubles.
    *clock += module_retry_delay(1);
    co_await one_pass(PassReason::kRetry, &state, &context, &r, &script);
    wait_left();
    // Gone from the subtree: forgotten.
    *refusing = false;
    co_await one_pass(PassReason::kEvent, &state, &context, &r, &script);
    wait_left();
    io->stop();
  });
  EXPECT_EQ(failure, "");
  using Calls = std::vector<std::string>;
  EXPECT_EQ(script.results, (std::vector<bool>{false, true, false, true}));
  ASSERT_EQ(script.calls.size(), 4U);
  EXPECT_EQ(script.calls[0], (Calls{"register", "reconcile whole"}));
  EXPECT_EQ(script.calls[1], (Calls{"refresh [docs/a.md]", "reconcile [docs/a.md]"}));
  EXPECT_EQ(script.calls[2], Calls{});
  EXPECT_EQ(script.calls[3], Calls{});
  const std::vector<std::optional<ModuleRetries::Clock::duration>> expected{
      module_retry_delay(1), module_retry_delay(1), module_retry_delay(1) + module_retry_delay(2), std::nullopt};
  EXPECT_EQ(waits, expected);
}

// A module whose reconciliation, or whose admission, keeps failing is tried
// again on a schedule that doubles: up to 16 s while the cause is one that
// passes (the database's disk full, a lost race), up to about a minute for
// any other. Each case fails seven times in a row, the clock moved to each
// try by hand.
TEST(SlotWiringTest, AFailureThatPassesIsTriedAgainWithinSecondsAndAFaultAboutOnceAMinute) {
  auto world = test::make_watcher_world("backoff");
  const std::string label = "alpha@" + world->incarnation;
  const std::string beta = "beta@0190b5a0-0000-7000-8000-00000000beta";
  for (const auto& [k, v] : world->environment()) ::setenv(k.c_str(), v.c_str(), 1);
  const std::string full_disk =
      "database: SurrealDB HTTP 507 Insufficient Storage: {\"code\":507,\"details\":\"Insufficient storage\","
      "\"information\":\"the database's disk is full: 3.0 MiB free, 50.0 MiB kept free\"}";
  using namespace std::chrono_literals;
  using Waits = std::vector<ModuleRetries::Clock::duration>;
  const Waits passing{2s, 4s, 8s, 16s, 16s, 16s, 16s};
  const Waits fault{2s, 4s, 8s, 16s, 32s, 64s, 64s};
  struct Case {
    std::string name;
    std::optional<StepError> reconcile;  // the module's reconciliation fails so
    std::optional<std::string> refusal;  // or the second module's admission
    Waits want;
  };
  const Case cases[] = {
      {"a reconciliation that meets a full disk", StepError::text(full_disk), std::nullopt, passing},
      {"a reconciliation that loses a race", StepError::substrate(module::substrate::TargetTransactionConflict{"busy"}),
       std::nullopt, passing},
      {"a reconciliation that fails", StepError::text("disk trouble"), std::nullopt, fault},
      {"an admission that meets a full disk", std::nullopt, full_disk, passing},
      {"an admission that fails", std::nullopt, "busy", fault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherContext context;
    context.slots.register_events = [](EventRegistrationRequest) -> Step<EventRegistration> {
      return []() -> Step<EventRegistration> { co_return std::make_shared<int>(1); }();
    };
    context.slots.reconcile_module = [&c](session::AdmittedModule&, const PathList&, const PassCompany&) -> Step<void> {
      return [](std::optional<StepError> failure) -> Step<void> {
        if (failure) co_return std::unexpected(*failure);
        co_return std::expected<void, StepError>{};
      }(c.reconcile);
    };
    context.admit =
        [&c, beta]() -> asio::awaitable<std::expected<session::ServiceAdmissions, session::ModuleServiceError>> {
      auto admitted = co_await session::admit_each_module_service();
      if (admitted && c.refusal) {
        admitted->refused.push_back(session::RefusedModule{
            beta, module::ModuleSubstrateError(module::substrate::TargetOperationFailed{*c.refusal})});
      }
      co_return admitted;
    };
    Waits waits;
    const auto failure = run_scripted([&](asio::io_context* io) -> asio::awaitable<void> {
      context.executor = io->get_executor();
      PassLoopState state;
      auto clock = std::make_shared<ModuleRetries::Clock::time_point>(ModuleRetries::Clock::now());
      state.now = [clock] { return *clock; };
      auto reason = PassReason::kStartup;
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        const bool ok = co_await run_repo_pass(reason, state, context);
        const auto due = state.retries.next_due();
        if (ok || !due) break;
        waits.push_back(*due - *clock);
        *clock = *due;
        reason = PassReason::kRetry;
      }
      io->stop();
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(waits, c.want);
  }
}

// A note edited between a pass's capture and the read of its text, with the
// watcher's own slots and file events: the pass lands every file (the edited
// one as captured, unless a pass beside it landed the edit first) and its
// module does not fail; the edit's own file event brings a pass by path
// (beside the first or after it), which lands the edit.
TEST(SlotWiringTest, AFileEditedDuringAPassLandsWithTheNextEventPass) {
  Fixture f("editloop");
  const std::string label = "alpha@" + f.world->incarnation;
  for (const auto& [k, v] : f.world->environment()) ::setenv(k.c_str(), v.c_str(), 1);
  write(f.files / "docs" / "a.md", "a\n");
  write(f.files / "docs" / "b.md", "b, captured\n");
  write(f.files / "docs" / "c.md", "c\n");

  std::vector<std::string> reconciled;
  bool edit_pending = true;
  WatcherContext context;
  context.slots.register_events = module_events::register_module_events;
  context.slots.reconcile_module = [&](session::AdmittedModule& module, const PathList& paths,
                                       const PassCompany& company) -> Step<void> {
    reconciled.push_back(describe(paths));
    ReconcileObserver observer;
    observer.company = company;
    if (std::exchange(edit_pending, false)) {
      observer.after_capture = [&f]() -> Step<void> {
        write(f.files / "docs" / "b.md", "b, edited during the pass\n");
        co_return std::expected<void, StepError>{};
      };
    }
    return reconcile_module_repo(module, paths, std::move(observer));
  };

  std::vector<bool> results;
  std::map<std::string, std::string> after_first;
  bool failing = true;
  bool woken = false;
  const auto failure = run_scripted([&](asio::io_context* io) -> asio::awaitable<void> {
    context.executor = io->get_executor();
    PassLoopState state;
    results.push_back(co_await run_repo_pass(PassReason::kStartup, state, context));
    failing = state.retries.failing(label);
    after_first = f.rows();
    // The edit's event marks the module; the deadline only stops a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(woken = context.repo_wake->has_pending_work()) && std::chrono::steady_clock::now() < give_up) {
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    if (woken) results.push_back(co_await run_repo_pass(PassReason::kEvent, state, context));
    io->stop();
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  EXPECT_FALSE(failing);
  ASSERT_TRUE(woken);
  ASSERT_GE(reconciled.size(), 2U);
  EXPECT_EQ(reconciled.front(), "whole");
  for (std::size_t i = 1; i < reconciled.size(); ++i) EXPECT_EQ(reconciled[i], "[docs/b.md]");
  ASSERT_EQ(after_first.size(), 3U);
  EXPECT_EQ(body(after_first, "docs/a.md"), "a\n");
  EXPECT_THAT(body(after_first, "docs/b.md"),
              ::testing::AnyOf(::testing::Eq("b, captured\n"), ::testing::Eq("b, edited during the pass\n")));
  EXPECT_EQ(body(after_first, "docs/c.md"), "c\n");
  const auto rows = f.rows();
  EXPECT_EQ(body(rows, "docs/b.md"), "b, edited during the pass\n");
  EXPECT_EQ(f.id_of("docs/b.md"), after_first.at("docs/b.md").substr(0, after_first.at("docs/b.md").find(' ')));
}

}  // namespace
}  // namespace kavro::module_repo
