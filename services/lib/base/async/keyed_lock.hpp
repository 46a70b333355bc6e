#pragma once
// Mutual exclusion per key between coroutines of one process: a holder of
// a key's lock keeps every other acquirer of the same key waiting, while
// other keys pass. Used where one named thing (a file) must see its
// read-modify-write cycles one at a time.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace kavro::async {

class KeyedLock {
 public:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // the holder and every waiter
    Notifier released;
  };

  // Holds one key until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class KeyedLock;
    Guard(KeyedLock* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLock* owner_;
    std::string key_;
  };

  // Waits until no one else holds `key`. A waiter that is cancelled leaves
  // the queue without taking the key.
  [[nodiscard]] boost::asio::awaitable<Guard> lock(std::string key);

  // The keys in use (held or waited for); an idle lock holds none.
  [[nodiscard]] std::size_t keys_in_use() const;

 private:
  void release(const std::string& key);
  // The entry of `key`, counting one more user.
  std::shared_ptr<Entry> enter(const std::string& key);
  void leave(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace kavro::async
