#pragma once
// The two ways a pack record is read. From text the reader sees members in
// file order, refuses a repeated key and names the line and column of a
// fault. From a document parsed earlier a repeated key has kept its last
// value, keys are met in byte order and faults carry no position.

#include <cstdint>
#include <string>

#include "json/value.hpp"

namespace kavro::pack {

enum class RecordForm : std::uint8_t { kText, kDocument };

struct RecordFault {
  std::string message;  // e.g. "missing field `name`"
  json::Position position;

  // The message, with " at line L column C" in the text form.
  [[nodiscard]] std::string text(RecordForm form) const;
};

}  // namespace kavro::pack
