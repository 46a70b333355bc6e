#pragma once
// Why a strict read failed and where. The description is the reader's own
// wording; text() adds the position as " at line <line> column <column>".
// Free of <expected> so the fuzz target can build it with clang.

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/value.hpp"

namespace kavro::json {

enum class ReadErrc : std::uint8_t {
  kSyntax,           // not JSON: bad token, bad escape, bad UTF-8, early end
  kTrailing,         // something other than white space after the value
  kDuplicateMember,  // an object names one member twice
  kTooDeep,          // nesting beyond ReadOptions::max_depth
};

struct ReadError {
  ReadErrc code = ReadErrc::kSyntax;
  std::string description;  // e.g. "trailing characters", "duplicate member `a`"
  Position position;

  // description + " at line <line> column <column>"
  [[nodiscard]] std::string text() const;
};

enum class DuplicateMembers : std::uint8_t {
  kRefuse,  // the default: a repeated member name is a read error
  kKeep,    // keep every occurrence, in order, for readers that must judge repeats themselves
};

struct ReadOptions {
  DuplicateMembers duplicates = DuplicateMembers::kRefuse;
  // Arrays and objects nested deeper than this are refused; it bounds the
  // reader's recursion, so hostile input cannot exhaust the stack.
  std::size_t max_depth = 128;
};

}  // namespace kavro::json
