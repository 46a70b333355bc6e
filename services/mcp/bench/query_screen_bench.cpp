// The query tool's screen (screen_query_sql) over texts of the sizes a
// caller can send, against one pass of the project's SurrealQL lexer over
// the same bytes (surql_spans), the floor of any reading of the text.
// Three texts: plain statements; statements with a division after a field
// name and brackets between two of them, whose '/' the database might read
// as a regex (each such '/' doubles the readings the screen looks at); and
// the plain text with a Unicode space between the words. Compare the rows of
// one text within one run.
//
//   build-rel/services/mcp/bench/query_screen_bench

#include <string>

#include <benchmark/benchmark.h>

#include "query/query_screen.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace {

// Statements repeated up to `bytes`.
std::string repeated(std::string_view statement, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + statement.size());
  while (text.size() < bytes) text += statement;
  return text;
}

constexpr std::string_view kPlain = "UPDATE note:n42 SET body = 'some words of a note; with a semicolon', n = 42;\n";
constexpr std::string_view kDivided =
    "SELECT name, commit FROM t WHERE math::round(a / 2) > 1 AND math::round(b / 2) > 1;\n";
// U+00A0 between the words.
constexpr std::string_view kUnicodeSpaced =
    "UPDATE\xC2\xA0"
    "note:n42\xC2\xA0"
    "SET\xC2\xA0"
    "body = 'some words of a note', n = 42;\n";

const std::string& text_of(int shape, std::size_t bytes) {
  static std::string cached;
  static int cached_shape = -1;
  static std::size_t cached_bytes = 0;
  if (shape != cached_shape || bytes != cached_bytes) {
    cached = repeated(shape == 0 ? kPlain : shape == 1 ? kDivided : kUnicodeSpaced, bytes);
    cached_shape = shape;
    cached_bytes = bytes;
  }
  return cached;
}

void BM_Screen(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto refusal = kavro::query::screen_query_sql(text);
    benchmark::DoNotOptimize(refusal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OneLexerPass(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto spans = kavro::schema_guard::surql_spans(text);
    benchmark::DoNotOptimize(spans);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Shapes 0 (plain), 1 (divided), 2 (Unicode spaces) at 64 KiB and 2 MiB.
void sizes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 3; ++shape) {
    for (const std::int64_t bytes : {std::int64_t{64} << 10, std::int64_t{2} << 20}) b->Args({shape, bytes});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Screen)->Apply(sizes);
BENCHMARK(BM_OneLexerPass)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
