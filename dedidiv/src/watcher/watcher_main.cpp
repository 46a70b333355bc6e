#include "watcher/watcher_main.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "async/runtime.hpp"
#include "config/config_loader.hpp"
#include "log/logger.hpp"
#include "module_repo/run_module_repo.hpp"

namespace kavro::watcher {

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
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace(async::runtime_threads());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // The environment file first, so a KAVRO_LOG it sets is the filter; a
  // file that cannot be read is reported by the configuration's load.
  (void)config::apply_env_file();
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

  // Returns once the runtime's threads are joined; the loop's context (and
  // everything still suspended on the runtime) is never freed under a
  // running thread.
  auto ended = async::run_main<std::expected<void, module_repo::StepError>>(
      *runtime, [&slots, ex = runtime->executor()](module_repo::RepoExit exit) {
        return module_repo::run_module_repo(std::move(slots), ex, std::move(exit));
      });
  const auto error = !ended    ? std::optional(module_repo::StepError::text(ended.error()))
                     : !*ended ? std::optional(ended->error())
                               : std::nullopt;
  if (error) {
    std::fprintf(stderr, "Error: %s\n", error->display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kavro::watcher
