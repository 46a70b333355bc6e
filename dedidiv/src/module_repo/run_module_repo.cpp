#include "module_repo/run_module_repo.hpp"

#include <csignal>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timer.hpp"
#include "config/config_loader.hpp"
#include "module/module_address.hpp"
#include "module_repo/live_registration.hpp"
#include "module_repo/registrations.hpp"
#include "module_repo/repo_passes.hpp"
#include "module_repo/work_loops.hpp"
#include "session/service_scope.hpp"

namespace kavro::module_repo {
namespace {

namespace asio = boost::asio;

// The next signal, or the end of the listener.
asio::awaitable<void> next_signal(asio::signal_set& signals) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)number;
}

std::expected<void, StepError> listen(asio::signal_set& signals, int number) {
  boost::system::error_code ec;
  signals.add(number, ec);
  if (ec) return std::unexpected(StepError::text(ec.message()));
  return {};
}

}  // namespace

std::expected<async::Task<void>, StepError> spawn_registry_waker(const asio::any_io_executor& ex,
                                                                 std::shared_ptr<async::Notifier> registry_wake) {
  auto config = config::load_config();
  if (!config) return std::unexpected(StepError::text(config.error().text()));
  auto stage = module::parse_address_token(config->surreal_database, "stage");
  if (!stage) return std::unexpected(StepError::text(error::LibError::config(stage.error().text()).text()));
  return spawn_live(ex, *config, session::kServiceRootModule, *stage, kRegistryLive, std::move(registry_wake));
}

asio::awaitable<void> registry_forwarder(std::shared_ptr<async::Notifier> registry_wake,
                                         std::shared_ptr<RepoWake> wake) {
  for (;;) {
    co_await registry_wake->notified();
    wake->request_full_pass();
  }
}

asio::awaitable<void> run_module_repo(WorkSlots slots, asio::any_io_executor runtime, RepoExit exit) {
  auto ex = co_await asio::this_coro::executor;
  auto checked = config::load_config();
  if (!checked) {
    co_return co_await exit.settle(
        std::unexpected(StepError::text(checked.error().text()).context("load required watcher configuration")));
  }

  // Never removed (released below): a second signal the kernel hands over
  // only after the loops stopped must not meet the default action and turn a
  // clean exit into a kill.
  auto interrupt = std::make_unique<asio::signal_set>(ex);
  auto terminate = std::make_unique<asio::signal_set>(ex);
  auto listening = listen(*interrupt, SIGINT);
  if (listening) listening = listen(*terminate, SIGTERM);
  if (!listening) co_return co_await exit.settle(std::unexpected(std::move(listening.error())));

  WatcherContext context;
  context.slots = std::move(slots);
  auto registry_wake = std::make_shared<async::Notifier>();
  context.executor = std::move(runtime);

  auto registry_live = spawn_registry_waker(context.executor, registry_wake);
  if (!registry_live) co_return co_await exit.settle(std::unexpected(std::move(registry_live.error())));
  OwnedTask live_task(std::move(*registry_live));
  OwnedTask forwarder(async::spawn(context.executor, registry_forwarder(registry_wake, context.repo_wake)));

  std::vector<asio::awaitable<void>> branches;
  branches.push_back(run_repo_passes(context));
  branches.push_back(conversion_loop(context));
  if (context.slots.enrichment_step) branches.push_back(enrichment_loop(context));
  branches.push_back(next_signal(*interrupt));
  branches.push_back(next_signal(*terminate));
  auto first = async::select(std::move(branches));
  co_await std::move(first);

  // The loops were dropped by the selection: what they held and what was
  // heard since goes to each module's journal for the next start.
  context.heard->flush(*context.repo_wake);
  // The forwarder goes before the live query it listens to.
  { OwnedTask stopped = std::move(forwarder); }
  { OwnedTask stopped = std::move(live_task); }
  static_cast<void>(interrupt.release());
  static_cast<void>(terminate.release());
  co_return co_await exit.settle(std::expected<void, StepError>{});
}

}  // namespace kavro::module_repo
