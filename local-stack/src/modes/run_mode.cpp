/*
 * Picks the work of the process from the first command-line argument and turns its result into an
 * exit status. run_place_program builds the runtime and starts place_main on it, which awaits
 * run_mode and settles the exit object with the outcome. run_main then gives that outcome back
 * here. Failures travel as values up to this point, so this is where they are printed.
 */
#include "modes/run_mode.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "modes/export_mode.hpp"
#include "modes/relocate_mode.hpp"
#include "modes/serve_mode.hpp"
#include "place/root_placement.hpp"
#include "runtime/place_env.hpp"

namespace kavro::modes {
namespace {

using ModeOutcome = std::expected<void, error::ContextError>;

boost::asio::awaitable<void> place_main(std::vector<std::string> args, async::MainExit<ModeOutcome> exit) {
  auto outcome = co_await run_mode(std::move(args));
  co_return co_await exit.settle(std::move(outcome));
}

}  // namespace

boost::asio::awaitable<ModeOutcome> run_mode(std::vector<std::string> args) {
  if (args.size() < 2) co_return co_await place::place_root_instance();
  const auto& mode = args[1];
  if (mode == "serve") co_return co_await serve_placed_root();
  if (mode == "serve-export") co_return co_await serve_export();
  if (mode == "relocate-rocksdb") {
    // Read here because relocate_rocksdb takes the path as a parameter. The call is an ordinary
    // function, so this branch never suspends.
    auto module_root = runtime::required_env("MODULE_ROOT");
    if (!module_root) co_return std::unexpected(std::move(module_root.error()));
    co_return relocate_rocksdb(*module_root);
  }
  co_return std::unexpected(error::ContextError(
      fmt::format("unknown mode `{}`; run `kavro-place` to place or `kavro-place serve` to serve, or `kavro-place "
                  "relocate-rocksdb` to move the stopped database",
                  mode)));
}

int run_place_program(std::vector<std::string> args) {
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace(async::runtime_threads());
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  auto ended = async::run_main<ModeOutcome>(
      *runtime, [&args](async::MainExit<ModeOutcome> exit) { return place_main(std::move(args), std::move(exit)); });
  if (ended && *ended) return 0;
  // Two layers can fail: the outer one when run_main ended without an outcome, the inner one when
  // the mode itself failed. Both become one ContextError and are printed alike.
  const auto failure = ended ? std::move(ended->error()) : error::ContextError(ended.error());
  std::fputs(fmt::format("Error: {}\n", error::error_report(failure)).c_str(), stderr);
  return 1;
}

}  // namespace kavro::modes
