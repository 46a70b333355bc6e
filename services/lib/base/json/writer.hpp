#pragma once
// Canonical compact JSON: no white space between tokens; strings escape only
// the quotation mark, the reverse solidus and characters below U+0020 (the
// short escapes \b \t \n \f \r, else \u00xx in lower case); the solidus,
// U+007F and all non-ASCII text are written as their UTF-8 bytes. Records are
// written member by member in declaration order with CompactWriter; a whole
// tree is written in stored order or with members in byte order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::json {

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

// The tree in compact form, members in stored order.
[[nodiscard]] std::string write_compact(const Value& value);
// The tree in compact form, members of every object in byte order of their
// names (unsigned bytes, a prefix first).
[[nodiscard]] std::string write_sorted(const Value& value);

// Streams one compact document into a buffer. The caller calls key() before
// each member value; commas are placed by the writer. Callers keep the
// structure balanced; that is a programming error otherwise.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // A tree (stored member order) in the current slot.
  void value(const Value& value);

 private:
  void before_value();

  std::string& out_;
  // One flag per open container: whether a value was written in it yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace kavro::json
