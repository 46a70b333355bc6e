#pragma once
// One state text for a file's conversion, derived from the conversion record
// on its repo_node row and its current conversion_request row. Pure; the
// check of a "ready" conversion against the file comes after this.

#include <string>

#include "json/value.hpp"

namespace kavro::conversion {

struct ConversionState {
  std::string state;          // "not_requested", "pending", "expired", "stale", ...
  bool matches = false;       // the request row is the one the record comes from
  bool from_request = false;  // the state was taken from the request row
};

// The request row wins when its `attempt` is at least the record's (a missing
// or non-integer attempt counts 0): past its deadline (`expired` true) a
// "pending" request reads "expired" and a "processing" one "interrupted"; a
// "ready" request the record does not match (attempt, id, operation) reads
// "stale". Otherwise the record's own state shows. Either row may be null.
[[nodiscard]] ConversionState decode_conversion_state(const json::Value& record, const json::Value& request);

}  // namespace kavro::conversion
