#pragma once
// One run of git's HTTP back end per smart HTTP request: the child started
// with a cleared, fixed environment as the leader of its own process group,
// a thread that feeds it the request body, and a pump thread that reads its
// output, turns the CGI head into a status and headers and hands the body on
// through a bounded queue. The run gives up on silence, on a reader slower
// than the rate floor, and on a service that stopped listening; every early
// end kills the whole process group, and the request guard does the same
// when the service drops the run. The group is signalled only while its
// leader is unreaped, so no kill can reach a process given its number since.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hosted_git_backend/cgi_head.hpp"

namespace kavro::hosted_git_backend {

// The threads of the runs, owned so that the service's end waits for them.
// stop() ends every run still going (its process group killed, its queue
// closed, so its writer and pump return at once) and joins every thread;
// later runs are refused. A finished thread is joined when the next starts.
// None of the threads may own the workers: it would wait for itself.
namespace detail {
struct ItemQueue;
struct BackendGroup;
}  // namespace detail

class BackendWorkers {
 public:
  BackendWorkers() = default;
  BackendWorkers(const BackendWorkers&) = delete;
  BackendWorkers& operator=(const BackendWorkers&) = delete;
  ~BackendWorkers() { stop(); }

  void stop();
  // Threads started and not yet finished.
  [[nodiscard]] std::size_t running() const;

  // `work` on a thread of its own; false once stopped or when no thread can
  // be made.
  [[nodiscard]] bool spawn(std::function<void()> work);
  // A run for stop() to end, held weakly: one that ended on its own leaves
  // nothing behind.
  void watch(const std::shared_ptr<detail::BackendGroup>& group, const std::shared_ptr<detail::ItemQueue>& items);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Watched {
    std::weak_ptr<detail::BackendGroup> group;
    std::weak_ptr<detail::ItemQueue> items;
  };
  mutable std::mutex mutex_;
  std::vector<Worker> workers_;
  std::vector<Watched> watched_;
  bool stopped_ = false;
};

// The hosted slot semaphore: 7 permits, never waited for.
inline constexpr std::uint32_t kHostedSlotPermits = 7;
class HostedSlots {
 public:
  // One permit when one is free; then the permits still free.
  [[nodiscard]] std::optional<std::uint32_t> try_take();
  void give(std::uint32_t permits);
  [[nodiscard]] std::uint32_t free_permits() const { return free_.load(); }

 private:
  std::atomic<std::uint32_t> free_{kHostedSlotPermits};
};

// The permits one request holds; released once, by whoever gets there first.
class SlotCell {
 public:
  SlotCell(std::shared_ptr<HostedSlots> slots, std::uint32_t permits);
  void release();

 private:
  std::mutex mutex_;
  std::shared_ptr<HostedSlots> slots_;
  std::uint32_t permits_ = 0;
};

struct BackendRequest {
  // The CGI program; tests put a scripted back end here.
  std::string program = "/usr/lib/git-core/git-http-backend";
  std::string project_root;
  std::string path_info;
  std::string method;
  std::string query;
  std::string remote_user;
  std::optional<std::string> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  // "version=1" or "version=2", passed on as GIT_PROTOCOL so a v2 client is
  // served v2.
  std::optional<std::string> git_protocol;
};

// The environment git-http-backend starts with, in order; nothing else.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> backend_environment(const BackendRequest& request);

struct HeadItem {
  CgiHead head;
};
struct ChunkItem {
  std::string bytes;
};
struct FailedItem {
  std::string reason;
};
using BackendItem = std::variant<HeadItem, ChunkItem, FailedItem>;

// What the run shares with the request: the recorded flag (the first party
// to swap it records the request's event), the recorder of a failure that
// only the run sees (it must start the recording and return at once), and
// the request's hosted slot.
struct RunShares {
  std::shared_ptr<std::atomic<bool>> recorded;
  std::function<void(std::string reason)> record_error;
  std::shared_ptr<SlotCell> slot;
};

class BackendRun {
 public:
  BackendRun(BackendRun&&) noexcept;
  BackendRun& operator=(BackendRun&&) noexcept;
  // The request guard: releases the slot, kills the process group if it is
  // still there, and records "closed" unless the event was recorded.
  ~BackendRun();

  // The next item; nothing once the run has ended.
  [[nodiscard]] boost::asio::awaitable<std::optional<BackendItem>> next();

 private:
  friend std::expected<BackendRun, std::string> start_backend_run(const BackendRequest&, std::string, RunShares,
                                                                  BackendWorkers&);
  struct Guard;
  BackendRun(std::shared_ptr<detail::ItemQueue> items, std::unique_ptr<Guard> guard);
  std::shared_ptr<detail::ItemQueue> items_;
  std::unique_ptr<Guard> guard_;
};

// Starts the child, its stdin writer (with `body`) and the pump, both on
// threads of `workers`. Errors: "project path" (not UTF-8), the start
// error's text, "failed to spawn thread" (also once the workers stopped).
[[nodiscard]] std::expected<BackendRun, std::string> start_backend_run(const BackendRequest& request, std::string body,
                                                                       RunShares shares, BackendWorkers& workers);

}  // namespace kavro::hosted_git_backend
