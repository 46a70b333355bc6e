#pragma once
// The upload gate: at most 7 upload-pack bodies are read, decoded and
// checked at once, which bounds the memory they hold. A request waits for a
// permit without a time limit; the permit goes back when it is dropped.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace kavro::hosted_git {

inline constexpr std::uint32_t kUploadGatePermits = 7;

class UploadGate : public std::enable_shared_from_this<UploadGate> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<UploadGate> gate) : gate_(std::move(gate)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      gate_ = std::move(other.gate_);
      return *this;
    }
    ~Permit() { release(); }
    void release();

   private:
    std::shared_ptr<UploadGate> gate_;
  };

  [[nodiscard]] boost::asio::awaitable<Permit> acquire();

 private:
  void give_back();

  std::mutex mutex_;
  std::uint32_t free_ = kUploadGatePermits;
  async::Notifier freed_;
};

}  // namespace kavro::hosted_git
