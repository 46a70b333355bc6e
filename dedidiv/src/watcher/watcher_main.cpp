#include "watcher/watcher_main.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "log/logger.hpp"
#include "module_repo/run_module_repo.hpp"

namespace kavro::watcher {

namespace asio = boost::asio;

namespace {

// Every watched folder of a module holds one descriptor open, so the
// customary soft limit of 1024 would fail the watches of a module with a
// thousand folders; the hard limit is what the operator allows. Nothing here
// uses select(), which is what the low soft limit protects.
void raise_open_files_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int run_watcher(module_repo::WorkSlots slots) {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  auto options = log::options_from_environment();
  options.fallback = std::string(kDefaultLogFilter);
  // A service manager's journal, not a terminal: never colour codes.
  options.colour = false;
  auto installed = log::install(options);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }

  raise_open_files_limit();

  auto work = asio::make_work_guard(*io);
  std::vector<std::thread> workers;
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io->run(); });

  std::expected<void, module_repo::StepError> result;
  try {
    result = asio::co_spawn(asio::make_strand(*io), module_repo::run_module_repo(std::move(slots), io->get_executor()),
                            asio::use_future)
                 .get();
  } catch (const std::exception& e) {
    result = std::unexpected(module_repo::StepError::text(e.what()));
  }
  // Tasks still running (a connection the drain gave up on, background
  // loops) are never resumed again. Their frames borrow state that the main
  // task's frame already freed, so destroying the runtime would run their
  // destructors against freed memory: the runtime is left to the process exit.
  work.reset();
  io->stop();
  for (auto& t : workers) t.join();
  static_cast<void>(io.release());

  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kavro::watcher
