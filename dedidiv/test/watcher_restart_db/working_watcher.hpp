#pragma once
// The watcher program as a child of a restart test, with a wait for a line
// of its log that lasts as long as the watcher keeps working: a pass over
// thousands of notes takes minutes on a loaded machine.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service_process.hpp"
#include "watcher_world.hpp"

namespace kavro::test {

// How long a watcher at work may write nothing: a batch of a pass lands in
// seconds, and in half a minute on a machine running two suites.
inline constexpr std::chrono::seconds kQuietLimit{300};
// How long one wait for a line lasts at most, whatever the watcher writes:
// a pass over the notes takes minutes on a loaded machine, and the test's
// entry ends at half an hour.
inline constexpr std::chrono::minutes kWorkLimit{20};
// A pass that failed this often during one wait keeps failing: a kill
// leaves at most a race or two behind it.
inline constexpr std::size_t kFailedPasses = 3;

class WorkingWatcher {
 public:
  explicit WorkingWatcher(const WatcherWorld& world, const std::string& log = "kavro_dedidiv=debug,warn")
      : process_(KAVRO_DEDIDIV_PROGRAM, {}, world.environment({{"KAVRO_LOG", log}}),
                 world.module_root->path().string()) {}
  ServiceProcess& operator*() { return process_; }
  ServiceProcess* operator->() { return &process_; }

  // How a wait for a line ended: the line came, or why it did not.
  struct WaitEnd {
    bool found = false;
    std::string cause;
  };

  // Waits for `text` written after the first `offset` bytes of output for as
  // long as the watcher keeps working (it logs each batch it lands): a whole
  // pass over the notes takes many minutes on a loaded machine. Ends without
  // it, saying why, once the watcher has ended, written nothing for
  // kQuietLimit, logged an error, failed kFailedPasses passes, or worked for
  // kWorkLimit. The errors and failed passes are looked for after the first
  // `errors_from` bytes (`offset` when not given): an outage of the front
  // that came before has errors of its own, which end nothing.
  WaitEnd wait_while_working(std::size_t offset, std::string_view text,
                             std::optional<std::size_t> errors_from = std::nullopt) {
    const auto started = std::chrono::steady_clock::now();
    auto written = process_.output().size();
    auto wrote_at = started;
    for (;;) {
      if (process_.wait_for_after(offset, text, std::chrono::seconds(5))) return {true, ""};
      const auto out = process_.output();
      const std::string_view since = std::string_view(out).substr(std::min(errors_from.value_or(offset), out.size()));
      if (process_.ended()) return {false, "the watcher ended"};
      if (const auto at = since.find(" error kavro_dedidiv::"); at != std::string_view::npos) {
        return {false, "the watcher logged an error: " + std::string(since.substr(at, since.find('\n', at) - at))};
      }
      std::size_t failed = 0;
      for (auto at = since.find("MODULE_REPO_RECONCILE_FAILED"); at != std::string_view::npos;
           at = since.find("MODULE_REPO_RECONCILE_FAILED", at + 1)) {
        ++failed;
      }
      if (failed >= kFailedPasses) return {false, fmt::format("the watcher's passes failed {} times", failed)};
      const auto now = std::chrono::steady_clock::now();
      if (out.size() != written) {
        written = out.size();
        wrote_at = now;
      } else if (now - wrote_at >= kQuietLimit) {
        return {false, fmt::format("the watcher wrote nothing for {} s", kQuietLimit.count())};
      }
      if (now - started >= kWorkLimit) {
        return {false, fmt::format("still no line after {} minutes of work", kWorkLimit.count())};
      }
    }
  }

 private:
  ServiceProcess process_;
};

}  // namespace kavro::test
