/*
 * Compares the attempt numbers of two rows to decide which one speaks, then adjusts that row's
 * state text. The request's deadline is looked at before its match with the record.
 */
#include "conversion/conversion_state.hpp"

#include <cstdint>

#include "conversion/detail/row_member.hpp"

namespace kavro::conversion {
namespace {

using detail::member;

std::int64_t attempt_of(const json::Value& row) { return member(row, "attempt").as_i64().value_or(0); }

// A state that is absent or not a string reads "not_requested", which is also the answer when both
// rows are null.
std::string state_text(const json::Value& row) {
  const auto& state = member(row, "state");
  return state.is_string() ? state.as_string() : "not_requested";
}

}  // namespace

ConversionState decode_conversion_state(const json::Value& record, const json::Value& request) {
  ConversionState out;
  if (request.is_null() || attempt_of(request) < attempt_of(record)) {
    // A request older than the record it produced, or none: the record speaks.
    out.state = state_text(record);
    return out;
  }
  out.from_request = true;
  // With request attempt 3 and record attempt 2 this is false, and a "ready" request ends as
  // "stale" below.
  out.matches = attempt_of(request) == attempt_of(record) && member(request, "id") == member(record, "request") &&
                member(request, "operation") == member(record, "operation");
  out.state = state_text(request);
  const auto& expired = member(request, "expired");
  // The deadline changes only the two unfinished states; an expired "ready" or "failed" request
  // falls through.
  if (expired.is_bool() && expired.as_bool()) {
    if (out.state == "processing") {
      out.state = "interrupted";
      return out;
    }
    if (out.state == "pending") {
      out.state = "expired";
      return out;
    }
  }
  if (out.state == "ready" && !out.matches) out.state = "stale";
  return out;
}

}  // namespace kavro::conversion
