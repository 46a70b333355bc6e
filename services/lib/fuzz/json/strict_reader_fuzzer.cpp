// libFuzzer target for the strict JSON reader and the compact writers.
//
// Run with scripts/fuzz.sh (docs/developing.md).
//
// Besides crashes, leaks and undefined behaviour, it checks the reader's own
// promises: what it accepts, the writers turn into a document it accepts
// again with the same tree; a refusal points inside the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/detail/parser.hpp"
#include "json/writer.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(std::string_view input, const kavro::json::ReadOptions& options) {
  using namespace kavro::json;
  Value value;
  ReadError error;
  if (!detail::parse_document(input, options, value, error)) {
    check(error.position.offset <= input.size());
    check(error.position.line >= 1 && error.position.column >= 1);
    check(!error.description.empty());
    return;
  }
  const std::string compact = write_compact(value);
  Value again;
  check(detail::parse_document(compact, options, again, error));
  check(again == value);
  check(write_compact(again) == compact);

  const std::string sorted = write_sorted(value);
  Value sorted_value;
  check(detail::parse_document(sorted, options, sorted_value, error));
  check(write_sorted(sorted_value) == sorted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kavro::json::ReadOptions refuse;
  round_trip(input, refuse);
  kavro::json::ReadOptions keep;
  keep.duplicates = kavro::json::DuplicateMembers::kKeep;
  keep.max_depth = 32;
  round_trip(input, keep);
  return 0;
}
