// The query tool's gate over any text a client or a bot sends: it answers
// whatever the bytes, a refusal is never empty, and a statement it finds
// names one of the words it looks for, spelled in the text.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "query/query_screen.hpp"
#include "query/session_statement.hpp"

namespace {

using kavro::fuzz::require;

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto refusal = kavro::query::screen_query_sql(text)) require(!refusal->empty(), "a refusal says why");
  if (auto word = kavro::query::find_session_statement(text)) {
    static constexpr std::string_view kWords[] = {"BEGIN", "COMMIT", "CANCEL", "LIVE", "KILL", "OPTION"};
    require(std::find(std::begin(kWords), std::end(kWords), *word) != std::end(kWords), "one of the words sought");
    require(upper(text).find(*word) != std::string::npos, "the word is in the text");
  }
  return 0;
}
