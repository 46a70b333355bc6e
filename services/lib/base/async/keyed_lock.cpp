#include "async/keyed_lock.hpp"

#include <optional>
#include <utility>

namespace kavro::async {

KeyedLock::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

KeyedLock::Guard::~Guard() {
  if (owner_ != nullptr) owner_->release(key_);
}

std::shared_ptr<KeyedLock::Entry> KeyedLock::enter(const std::string& key) {
  auto& entry = entries_[key];
  if (!entry) entry = std::make_shared<Entry>();
  ++entry->users;
  return entry;
}

void KeyedLock::leave(const std::string& key) {
  const auto it = entries_.find(key);
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

boost::asio::awaitable<KeyedLock::Guard> KeyedLock::lock(std::string key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard hold(mutex_);
    entry = enter(key);
  }
  // Leaves the entry's user count right whichever way this frame ends: a
  // cancelled waiter must not keep the key's entry alive.
  struct Leave {
    KeyedLock* self;
    const std::string* key;
    bool armed = true;
    ~Leave() {
      if (!armed) return;
      std::lock_guard hold(self->mutex_);
      self->leave(*key);
    }
  } leave_on_exit{this, &key};
  for (;;) {
    std::optional<Notifier::Waiter> waiter;
    {
      std::lock_guard hold(mutex_);
      if (!entry->held) {
        entry->held = true;
        leave_on_exit.armed = false;
        co_return Guard(this, key);
      }
      // Registered while the holder cannot release: its wake-up reaches us.
      waiter.emplace(entry->released.prepare());
    }
    co_await waiter->wait();
  }
}

void KeyedLock::release(const std::string& key) {
  std::lock_guard hold(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second->held = false;
  // Everyone waiting tries again, so a waiter that went away cannot strand
  // the others.
  it->second->released.notify_waiters();
  leave(key);
}

std::size_t KeyedLock::keys_in_use() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

}  // namespace kavro::async
