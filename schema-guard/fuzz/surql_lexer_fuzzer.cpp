// libFuzzer target for the SurrealQL lexer and the head readers built on it:
// spans must cover the input exactly, blanking must keep every byte offset,
// regex spans must start and end with their delimiter, every reading keeps
// the text's length and lines and starts with the text itself, and nothing
// may crash or loop on arbitrary bytes.
//
// Run with scripts/fuzz.sh (docs/developing.md).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "schema_guard/ddl_head.hpp"
#include "schema_guard/nested_ddl.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "schema_guard/surql_scan.hpp"

namespace sg = kavro::schema_guard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t at = 0;
  for (const auto& span : sg::surql_spans(text)) {
    if (span.start != at || span.end <= span.start || span.end > text.size()) std::abort();
    at = span.end;
  }
  if (at != text.size()) std::abort();

  const std::string blank = sg::blank_strings_and_comments(text);
  if (blank.size() != text.size()) std::abort();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '\n') != (blank[i] == '\n')) std::abort();
  }

  // A regex span (like a quoted one) starts with its delimiter.
  for (const auto& span : sg::surql_spans(text)) {
    if (span.kind == sg::SpanKind::kRegex && text[span.start] != '/') std::abort();
    if (span.kind == sg::SpanKind::kRegex && span.closed && (span.end - span.start < 2 || text[span.end - 1] != '/')) {
      std::abort();
    }
  }
  if (auto unclear = sg::first_unclear_slash(text); unclear && (*unclear >= text.size() || text[*unclear] != '/')) {
    std::abort();
  }
  std::size_t readings = 0;
  (void)sg::for_each_surql_reading(text, [&](const sg::SurqlReading& reading) {
    if (reading.text.size() != text.size()) std::abort();
    if (readings++ == 0 && reading.text != text) std::abort();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((text[i] == '\n') != (reading.text[i] == '\n')) std::abort();
    }
  });
  if (readings == 0) std::abort();
  (void)sg::surql_unescape(text);
  (void)sg::strip_surql_comments(text);
  (void)sg::strip_surql_comments_spaced(text);
  (void)sg::split_surql_statements(text);
  (void)sg::surql_words(text);
  (void)sg::keyword_statement_spans(blank, "define field");
  (void)sg::split_union_type(text);
  (void)sg::dry_run_would_apply_files(text);
  (void)sg::define_field_target(text);
  (void)sg::parse_ddl_heads(text);
  (void)sg::nested_ddl_heads(text);
  return 0;
}
