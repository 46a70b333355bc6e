/*
 * Runs the git back end for one request and carries its output to an awaiting reader.
 * start_backend_run starts the child, then one thread that writes the request body and one that
 * runs Pump, which reads both pipes and queues the head, the body chunks and, on failure, a
 * FailedItem; BackendRun::next takes them out. The queue, the process group, the stdin stamp and
 * the slot cell are shared between threads, each under its own mutex. When the pump gives up, it
 * releases the slot and kills the group before the leader is reaped, and closes the queue's
 * sending side last.
 */
#include "hosted_git_backend/backend_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "async/notifier.hpp"
#include "hosted_git_backend/backend_rules.hpp"
#include "proc/detail/group_end.hpp"
#include "proc/streaming_child.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git_backend {

namespace detail {

// The bounded queue from the pump thread to the service. A full queue holds
// the pump back until the service takes an item (back-pressure down to the
// back end's pipe), for at most the wait it is given, so the pump still
// applies its rules to a client that stopped reading.
struct ItemQueue {
  // A chunk holds at most one 64 KiB read, so a full queue keeps about 8 * 64 KiB = 512 KiB of a
  // run in memory.
  static constexpr std::size_t kBound = 8;
  enum class Push { kPushed, kFull, kClosed };

  // Guards the items and both open flags. The pump is the one thread that waits on `room`, so
  // notify_one is enough there.
  std::mutex mutex;
  std::deque<BackendItem> items;
  bool sender_open = true;
  bool receiver_open = true;
  async::Notifier ready;
  std::condition_variable room;

  Push try_push(BackendItem& item) { return push_within(item, std::chrono::milliseconds(0)); }

  // Waits up to `wait` for room; kFull when there is still none.
  Push push_within(BackendItem& item, std::chrono::milliseconds wait) {
    {
      std::unique_lock lock(mutex);
      if (items.size() >= kBound) {
        // The predicate also watches receiver_open, so a reader that leaves while the queue is
        // full wakes the pump at once, not after the whole wait.
        room.wait_for(lock, wait, [this] { return items.size() < kBound || !receiver_open; });
      }
      if (!receiver_open) return Push::kClosed;
      if (items.size() >= kBound) return Push::kFull;
      // The item is moved from only here; after kFull the caller still holds it whole and can push
      // the same one again.
      items.push_back(std::move(item));
    }
    ready.notify_one();
    return Push::kPushed;
  }
  // Nothing means just that the queue is empty at this moment; next() looks at sender_open to tell
  // a pause from the end.
  std::optional<BackendItem> pop() {
    std::optional<BackendItem> item;
    {
      std::lock_guard lock(mutex);
      if (items.empty()) return std::nullopt;
      item.emplace(std::move(items.front()));
      items.pop_front();
    }
    room.notify_one();
    return item;
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sender_open = false;
    }
    ready.notify_one();
  }
  void close_receiver() {
    {
      std::lock_guard lock(mutex);
      receiver_open = false;
      // Queued items are freed now, not when the last owner of the queue goes. Later pushes return
      // kClosed, since push_within tests receiver_open before the size.
      items.clear();
    }
    room.notify_one();
  }
};

// The back end's process group, named by its leader's number. The kernel
// gives that number to no other process until the leader is reaped, and the
// reap waits for a kill on its way from another thread, so a kill sent while
// the run ends never reaches a process that took the number since.
struct BackendGroup {
  explicit BackendGroup(int pid) : leader(pid) {}

  std::mutex mutex;
  int leader;

  // The mutex is held through the signal, so end_and_reap cannot reap the leader between the test
  // and the kill.
  void kill() {
    std::lock_guard lock(mutex);
    if (leader > 0) (void)proc::detail::signal_group(leader, SIGKILL);
  }
  // Kills what is left of the group and reaps the leader, once it has ended
  // (killed first otherwise): its status word, or nothing when the leader is not
  // this process's to reap. The group is not signalled after.
  std::optional<int> end_and_reap() {
    std::lock_guard lock(mutex);
    // From here on kill() finds 0 and sends nothing; this has to happen before the reap, under the
    // same lock.
    const int pid = std::exchange(leader, 0);
    if (!proc::detail::unreaped(pid)) return std::nullopt;
    return proc::detail::end_group_and_reap(pid);
  }
};

}  // namespace detail

namespace {

// Large reads: a pack leaves the back end's pipe in few items.
constexpr std::size_t kPipeRead = 64 * 1024;
constexpr std::size_t kStderrCapture = 4096;
// The longest wait in one poll or one push before the time rules are looked at again, so a silent
// run ends about 200 ms after its limit at the latest.
constexpr int kPollMs = 200;

// What an item adds to the rate floor's delivered bytes: for a head the sizes of its header
// values, without names or status, for a chunk its full size.
std::uint64_t item_bytes(const BackendItem& item) {
  if (const auto* head = std::get_if<HeadItem>(&item)) {
    std::uint64_t sum = 0;
    for (const auto& [name, value] : head->head.headers) sum += value.size();
    return sum;
  }
  if (const auto* chunk = std::get_if<ChunkItem>(&item)) return chunk->bytes.size();
  return 0;
}

// When the request body last made progress, written by the stdin thread and read by the pump. It
// starts at construction, so a run gets a full idle period before its first output.
struct StdinProgress {
  std::mutex mutex;
  Clock::time_point stamp = Clock::now();
  void touch() {
    std::lock_guard lock(mutex);
    stamp = Clock::now();
  }
  Clock::time_point read() {
    std::lock_guard lock(mutex);
    return stamp;
  }
};

// Writes the body, then closes the child's input. A write that fails or takes
// nothing ends the body early; git then sees a short request.
void write_stdin(int fd, std::string body, const std::shared_ptr<StdinProgress>& progress) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // EPIPE instead of a signal once the child stopped reading.
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  // One write may take only part of the body; `done` moves on by what was taken and the rest is
  // offered again.
  std::size_t done = 0;
  bool whole = true;
  while (done < body.size()) {
    const auto n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The stamp moves once, when the whole body is written, which gives the back end a fresh 30
  // seconds to answer. An empty or cut-off body leaves it alone.
  if (whole && !body.empty()) progress->touch();
  ::close(fd);
}

// Reads the child's output on its own thread and decides how the run ends. It owns both read ends
// and closes each once, setting the member to -1 in the loop so that finish() closes only what is
// left. The group reaps the child; pid_ serves only to ask or wait for its end.
class Pump {
 public:
  Pump(int pid, int out, int err, std::shared_ptr<detail::ItemQueue> items, std::shared_ptr<detail::BackendGroup> group,
       std::shared_ptr<StdinProgress> progress, RunShares shares)
      : pid_(pid),
        out_(out),
        err_(err),
        items_(std::move(items)),
        group_(std::move(group)),
        progress_(std::move(progress)),
        shares_(std::move(shares)) {}

  void run() {
    const auto now = Clock::now();
    floor_.start = now;
    last_output_ = now;
    last_delivery_ = now;
    // A failure must go through fail() first: the kill there is what lets the wait in finish()
    // come to an end.
    std::optional<std::string> failure = main_loop();
    if (failure) fail(*failure);
    finish(failure);
  }

 private:
  std::optional<std::string> main_loop() {
    std::vector<char> storage(kPipeRead);
    char* const buffer = storage.data();
    // Runs until both pipes are closed, so a process of the group that still holds standard error
    // keeps the loop going after standard output ended.
    while (out_ >= 0 || err_ >= 0) {
      pollfd fds[2];
      nfds_t count = 0;
      if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
      if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
      const int ready = ::poll(fds, count, kPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (auto reason = quiet_check()) return reason;
        continue;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        // A reference to the member, so the -1 set below drops this pipe from the next poll.
        int& fd = fds[i].fd == out_ ? out_ : err_;
        const bool is_out = fds[i].fd == out_;
        ssize_t n = 0;
        do {
          n = ::read(fd, buffer, kPipeRead);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
        last_output_ = Clock::now();
        const std::string_view bytes(buffer, static_cast<std::size_t>(n));
        if (!is_out) {
          // Only the first 4096 bytes are kept: with 4000 held and 500 read, 96 are appended. The
          // rest is read and dropped, so a chatty child does not block on a full pipe.
          const auto room = kStderrCapture - std::min(kStderrCapture, stderr_.size());
          stderr_.append(bytes.substr(0, std::min(room, bytes.size())));
          continue;
        }
        if (auto reason = take_output(bytes)) return reason;
      }
    }
    return std::nullopt;
  }

  // Until the head is complete, output collects in head_buffer_, because its end may be split over
  // several reads; after that each read goes on as one chunk.
  std::optional<std::string> take_output(std::string_view bytes) {
    if (head_delivered_) return deliver(ChunkItem{std::string(bytes)});
    head_buffer_.append(bytes);
    const auto end = find_cgi_head_end(head_buffer_);
    if (!end) {
      // Only a head whose end has not been found is measured: 8192 bytes may still wait for more,
      // 8193 end the run.
      if (head_buffer_.size() > kCgiHeadLimit) return "cgi headers";
      return std::nullopt;
    }
    const std::string_view head(head_buffer_.data(), end->head_end);
    if (!text::is_valid_utf8(head)) return "cgi headers";
    if (auto reason = deliver(HeadItem{parse_cgi_head(head)})) return reason;
    head_delivered_ = true;
    std::string rest = head_buffer_.substr(end->body_start);
    head_buffer_.clear();
    // The read that completed the head may already hold the first bytes of the body; they follow
    // as the first chunk.
    if (!rest.empty()) return deliver(ChunkItem{std::move(rest)});
    return std::nullopt;
  }

  // The rules applied while nothing arrives.
  std::optional<std::string> quiet_check() {
    const auto now = Clock::now();
    const auto stdin_stamp = progress_->read();
    if (backend_idle(last_output_, stdin_stamp, now)) return "idle";
    // Standard error counts as output but delivers nothing. With a message 10 seconds ago and the
    // last chunk 31 seconds ago, the first test passes and this one ends the run, provided the
    // body's stamp is as old.
    if (head_delivered_ && backend_idle(last_delivery_, stdin_stamp, now)) return "idle";
    if (rate_floor_broken(floor_, now)) return "rate";
    return std::nullopt;
  }

  std::optional<std::string> deliver(BackendItem item) {
    // Taken before the push, since a pushed item has been moved from.
    const auto bytes = item_bytes(item);
    while (true) {
      switch (items_->push_within(item, std::chrono::milliseconds(kPollMs))) {
        case detail::ItemQueue::Push::kPushed:
          // Each delivery buys time: with the default floor, 40960 bytes delivered are worth 40
          // seconds after the 60 of grace, so the run breaks the floor from second 101.
          floor_.add(bytes);
          last_delivery_ = Clock::now();
          return std::nullopt;
        case detail::ItemQueue::Push::kClosed:
          shares_.slot->release();
          return "closed";
        case detail::ItemQueue::Push::kFull:
          break;
      }
      // A back end that has ended holds no slot while its last items wait
      // for the reader; it is reaped only at the run's end.
      if (!backend_ended_ && proc::detail::ended(pid_)) {
        backend_ended_ = true;
        shares_.slot->release();
      }
      const auto now = Clock::now();
      // The pump reads no pipe while it waits for room, so last_output_ says nothing here and only
      // the last delivery counts.
      if (backend_idle(last_delivery_, progress_->read(), now)) {
        shares_.slot->release();
        return "idle";
      }
      if (rate_floor_broken(floor_, now)) {
        shares_.slot->release();
        return "rate";
      }
    }
  }

  void fail(const std::string& reason) {
    // For the other reasons, such as "cgi headers", the exchange is not reached and the flag stays
    // as it is; the reader learns of them through the FailedItem.
    if ((reason == "idle" || reason == "rate" || reason == "closed") && !shares_.recorded->exchange(true)) {
      shares_.record_error(reason);
    }
    shares_.slot->release();
    group_->kill();
  }

  void finish(const std::optional<std::string>& failure) {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    // The wait for the child's end happens outside the group's mutex, so another thread can still
    // kill the group meanwhile. It also lets a back end that closed its pipes exit with its own
    // status before end_and_reap is called.
    std::expected<int, std::string> wait = 0;
    (void)proc::detail::wait_ended(pid_, Clock::time_point::max());
    if (const auto status = group_->end_and_reap()) {
      wait = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    } else {
      wait = std::unexpected(std::string(std::strerror(ECHILD)));
    }
    shares_.slot->release();
    std::optional<BackendItem> last;
    if (failure) {
      last = FailedItem{*failure};
    } else {
      auto text = backend_exit_text(wait, stderr_);
      // A back end that exits with 0 but never completed a head has still failed, and "ok" would
      // be no reason to report.
      if (!head_delivered_) {
        last = FailedItem{text == "ok" ? std::string("cgi headers") : std::move(text)};
      } else if (text != "ok") {
        last = FailedItem{std::move(text)};
      }
    }
    // The failure has to be queued before the sender closes, so that next() hands it out ahead of
    // the end.
    if (last) (void)items_->try_push(*last);
    items_->close_sender();
  }

  int pid_;
  int out_;
  int err_;
  std::shared_ptr<detail::ItemQueue> items_;
  std::shared_ptr<detail::BackendGroup> group_;
  std::shared_ptr<StdinProgress> progress_;
  RunShares shares_;
  RateFloor floor_;
  Clock::time_point last_output_;
  Clock::time_point last_delivery_;
  bool head_delivered_ = false;
  std::string head_buffer_;
  std::string stderr_;
  bool backend_ended_ = false;
};

// Plain numbers that nothing closes on destruction: `in` passes to the writer, `out` and `err` to
// the pump or to abandon_backend.
struct Started {
  int pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// A back end no pump will read: killed and reaped here, since nothing else
// would wait for it.
void abandon_backend(const Started& started, detail::BackendGroup& group) {
  ::close(started.out);
  ::close(started.err);
  (void)group.end_and_reap();
}

// Through the project's one spawner: git and the upload-pack and
// pack-objects it starts hold only their three pipes, never the service's
// listener, client connections or database connections.
std::expected<Started, std::string> spawn_backend(const BackendRequest& request) {
  if (!text::is_valid_utf8(request.project_root)) return std::unexpected(std::string("project path"));
  proc::Command command;
  command.program = request.program;
  command.env = backend_environment(request);
  auto child = proc::StreamingChild::start(command);
  if (!child) return std::unexpected(child.error().detail);
  Started s{child->pid(), child->take_input(), child->take_output(), child->take_error()};
  (void)child->release();
  return s;
}

}  // namespace

// Starts the thread under the same lock that stop() takes to set stopped_, so a thread is either
// refused or in the list that stop() joins.
bool BackendWorkers::spawn(std::function<void()> work) {
  std::vector<std::thread> finished;
  bool made = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Room first: a thread made and then not kept would end the process.
    workers_.reserve(workers_.size() + 1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                                  work();
                                  done->store(true);
                                }),
                                done});
      made = true;
    } catch (const std::system_error&) {
    }
  }
  // Joined outside the lock. These threads set `done` as their last step, so the joins are short.
  for (auto& thread : finished) thread.join();
  return made;
}

void BackendWorkers::watch(const std::shared_ptr<detail::BackendGroup>& group,
                           const std::shared_ptr<detail::ItemQueue>& items) {
  std::lock_guard lock(mutex_);
  // Runs whose group and queue are both gone are dropped here, which keeps the list from growing
  // with each request.
  std::erase_if(watched_, [](const Watched& w) { return w.group.expired() && w.items.expired(); });
  watched_.push_back(Watched{group, items});
}

void BackendWorkers::stop() {
  std::vector<Worker> workers;
  std::vector<Watched> watched;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    workers.swap(workers_);
    watched.swap(watched_);
  }
  // Killing the group ends the child's pipes, and closing the queue wakes a pump that waits for
  // room; without both, the joins below could wait for a slow reader. The lock is free by now, and
  // a second stop() finds empty lists.
  for (const auto& w : watched) {
    if (auto group = w.group.lock()) group->kill();
    if (auto items = w.items.lock()) items->close_receiver();
  }
  for (auto& worker : workers) worker.thread.join();
}

std::size_t BackendWorkers::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& worker : workers_) count += worker.done->load() ? 0 : 1;
  return count;
}

std::optional<std::uint32_t> HostedSlots::try_take() {
  auto free = free_.load();
  while (free > 0) {
    // A failed exchange loads the current count into `free`, and the loop tests it again, so the
    // unsigned count cannot pass below 0. With 7 free the caller gets 6.
    if (free_.compare_exchange_weak(free, free - 1)) return free - 1;
  }
  return std::nullopt;
}

// Nothing caps the sum at kHostedSlotPermits, so callers must give back exactly what they took;
// SlotCell does that for a request.
void HostedSlots::give(std::uint32_t permits) { free_.fetch_add(permits); }

SlotCell::SlotCell(std::shared_ptr<HostedSlots> slots, std::uint32_t permits)
    : slots_(std::move(slots)), permits_(permits) {}

// The first caller takes the pointer and the count out under the lock; later ones find null and 0
// and give nothing.
void SlotCell::release() {
  std::shared_ptr<HostedSlots> slots;
  std::uint32_t permits = 0;
  {
    std::lock_guard lock(mutex_);
    slots = std::move(slots_);
    permits = std::exchange(permits_, 0);
  }
  if (slots && permits != 0) slots->give(permits);
}

std::vector<std::pair<std::string, std::string>> backend_environment(const BackendRequest& request) {
  // GIT_CONFIG_COUNT must equal the number of KEY/VALUE pairs, numbered from 0: git reads only
  // that many, so a fifth setting needs index 4 and a count of 5.
  std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_PROJECT_ROOT", request.project_root},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"PATH_INFO", request.path_info},
      {"REQUEST_METHOD", request.method},
      {"QUERY_STRING", request.query},
      {"REMOTE_USER", request.remote_user},
      {"GIT_CONFIG_COUNT", "4"},
      {"GIT_CONFIG_KEY_0", "pack.threads"},
      {"GIT_CONFIG_VALUE_0", "1"},
      {"GIT_CONFIG_KEY_1", "pack.windowMemory"},
      {"GIT_CONFIG_VALUE_1", "1m"},
      {"GIT_CONFIG_KEY_2", "pack.deltaCacheSize"},
      {"GIT_CONFIG_VALUE_2", "1m"},
      {"GIT_CONFIG_KEY_3", "core.bigFileThreshold"},
      {"GIT_CONFIG_VALUE_3", "1m"},
      {"GIT_HTTP_MAX_REQUEST_BUFFER", "4194304"},
  };
  // A header the client did not send leaves its variable unset, not empty.
  if (request.content_length) env.emplace_back("CONTENT_LENGTH", *request.content_length);
  if (request.content_type) env.emplace_back("CONTENT_TYPE", *request.content_type);
  if (request.content_encoding) env.emplace_back("HTTP_CONTENT_ENCODING", *request.content_encoding);
  if (request.git_protocol) env.emplace_back("GIT_PROTOCOL", *request.git_protocol);
  return env;
}

struct BackendRun::Guard {
  RunShares shares;
  std::shared_ptr<detail::BackendGroup> group;

  // Runs when the BackendRun goes, even after a normal end. Then the slot is already released and
  // the leader is 0, so only the record may still have work to do.
  ~Guard() {
    shares.slot->release();
    group->kill();
    if (!shares.recorded->exchange(true)) shares.record_error("closed");
  }
};

BackendRun::BackendRun(std::shared_ptr<detail::ItemQueue> items, std::unique_ptr<Guard> guard)
    : items_(std::move(items)), guard_(std::move(guard)) {}
BackendRun::BackendRun(BackendRun&&) noexcept = default;
BackendRun& BackendRun::operator=(BackendRun&&) noexcept = default;
BackendRun::~BackendRun() {
  // A moved-from run has no queue and no guard, so its destruction does nothing. Otherwise the
  // queue closes first, then the members go and the guard acts.
  if (items_) items_->close_receiver();
}

boost::asio::awaitable<std::optional<BackendItem>> BackendRun::next() {
  while (true) {
    // Prepared before the queue is looked at, so that a push between the look and the wait is not
    // missed.
    auto waiter = items_->ready.prepare();
    if (auto item = items_->pop()) co_return item;
    {
      std::lock_guard lock(items_->mutex);
      // The pump may have pushed its last item and closed after the pop above. Testing the items
      // before sender_open, under one lock, keeps that item from being lost.
      if (!items_->items.empty()) continue;
      if (!items_->sender_open) co_return std::nullopt;
    }
    co_await waiter.wait();
  }
}

std::expected<BackendRun, std::string> start_backend_run(const BackendRequest& request, std::string body,
                                                         RunShares shares, BackendWorkers& workers) {
  auto started = spawn_backend(request);
  // No guard exists yet, so on this path the slot and the event stay with the caller.
  if (!started) return std::unexpected(started.error());
  auto group = std::make_shared<detail::BackendGroup>(started->pid);
  auto items = std::make_shared<detail::ItemQueue>();
  // Made in place: a moved-from copy would act on its own destruction.
  std::unique_ptr<BackendRun::Guard> guard(new BackendRun::Guard{shares, group});
  BackendRun run(items, std::move(guard));
  // Watched before a thread starts, so a stop() in between still finds the group to kill and the
  // queue to close.
  workers.watch(group, items);
  auto progress = std::make_shared<StdinProgress>();
  const int in = started->in;
  auto writer = [in, body = std::move(body), progress]() mutable { write_stdin(in, std::move(body), progress); };
  if (!workers.spawn(std::move(writer))) {
    ::close(started->in);
    abandon_backend(*started, *group);
    return std::unexpected(std::string("failed to spawn thread"));
  }
  auto pump = std::make_shared<Pump>(started->pid, started->out, started->err, items, group, progress, shares);
  // The writer already runs and closes `in` itself, so only the output ends are closed here.
  // Returning destroys `run`, whose guard frees the slot.
  if (!workers.spawn([pump] { pump->run(); })) {
    abandon_backend(*started, *group);
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return run;
}

}  // namespace kavro::hosted_git_backend
