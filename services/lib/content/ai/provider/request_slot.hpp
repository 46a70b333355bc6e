#pragma once
// The process-wide count of AI requests in flight. A request that finds the
// caller's ceiling reached is refused at once (Busy), never queued.

#include <cstdint>
#include <expected>
#include <string_view>

#include "ai/provider/ai_error.hpp"

namespace kavro::ai::provider {

// Holds one slot; gives it back exactly once when destroyed.
class AiRequestSlot {
 public:
  AiRequestSlot(AiRequestSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  AiRequestSlot& operator=(AiRequestSlot&& other) noexcept;
  AiRequestSlot(const AiRequestSlot&) = delete;
  AiRequestSlot& operator=(const AiRequestSlot&) = delete;
  ~AiRequestSlot();

 private:
  friend std::expected<AiRequestSlot, AiError> acquire_ai_request_slot(std::uint32_t, std::string_view);
  AiRequestSlot() = default;
  void release();
  bool held_ = true;
};

[[nodiscard]] std::expected<AiRequestSlot, AiError> acquire_ai_request_slot(std::uint32_t ceiling,
                                                                            std::string_view busy_text);

// Slots held right now; for tests and diagnostics.
[[nodiscard]] std::uint32_t ai_requests_in_flight();

}  // namespace kavro::ai::provider
