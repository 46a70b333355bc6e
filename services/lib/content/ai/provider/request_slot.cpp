/*
 * Counts requests in one atomic number, raised by acquire_ai_request_slot and lowered when the
 * slot that holds the place is released.
 */
#include "ai/provider/request_slot.hpp"

#include <atomic>

namespace kavro::ai::provider {

namespace {

std::atomic<std::uint32_t> g_in_flight{0};

}  // namespace

AiRequestSlot& AiRequestSlot::operator=(AiRequestSlot&& other) noexcept {
  if (this != &other) {
    // Gives back the slot held so far before taking over the other's; clearing the source keeps
    // one place from being returned twice.
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

AiRequestSlot::~AiRequestSlot() { release(); }

void AiRequestSlot::release() {
  if (held_) g_in_flight.fetch_sub(1);
  held_ = false;
}

std::expected<AiRequestSlot, AiError> acquire_ai_request_slot(std::uint32_t ceiling, std::string_view busy_text) {
  // Adding first and testing the old value makes the claim atomic: with a ceiling of 2, old values
  // 0 and 1 succeed, and 2 is undone below. A ceiling of 0 refuses every request.
  if (g_in_flight.fetch_add(1) < ceiling) return AiRequestSlot{};
  g_in_flight.fetch_sub(1);
  return std::unexpected(new_ai_error(AiErrorKind::Busy, busy_text));
}

std::uint32_t ai_requests_in_flight() { return g_in_flight.load(); }

}  // namespace kavro::ai::provider
