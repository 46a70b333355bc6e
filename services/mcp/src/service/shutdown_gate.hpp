#pragma once
// The drain state one service process shares between its draining layer,
// main and the drain: the request admission (count and flag) and the list
// of failures that decide whether the shutdown was safe.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/drain_gate.hpp"

namespace kavro::service {

class ShutdownGate {
 public:
  ShutdownGate() : admission_(std::make_shared<http::DrainGate>()) {}

  // The admission half, which the draining layer holds per request.
  [[nodiscard]] const std::shared_ptr<http::DrainGate>& admission() const { return admission_; }

  // Marks the shutdown failed and lists `text` unless it is listed already;
  // wakes every waiter of the admission's notifier.
  void record_failure(std::string text);
  [[nodiscard]] bool failed() const { return failed_.load(); }
  // The failure texts in the order first recorded, joined with "; ".
  [[nodiscard]] std::string joined_failures() const;

 private:
  std::shared_ptr<http::DrainGate> admission_;
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
};

}  // namespace kavro::service
