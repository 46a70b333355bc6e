// The strict JSON reader against nlohmann's parser on the same documents, one
// mostly ASCII and one whose strings are mostly multi-byte characters (where
// the reader steps through UTF-8 and checks each character is well formed).
// Compare the two rows of one document within one run.
//
//   build-rel/services/lib/bench/json_read_bench

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace {

// 2,000 records of a few members each, the strings spelled from `word`.
std::string document(const std::string& word) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) text += ",";
    std::string body;
    for (int k = 0; k < 12; ++k) body += word + " ";
    text += R"({"id":)" + std::to_string(i) + R"(,"name":")" + word + std::to_string(i) + R"(","tags":[")" + word +
            R"(","x\n\u00e9"],"body":")" + body + R"(","score":)" + std::to_string(i * 0.25) + "}";
  }
  return text + "]";
}

const std::string& ascii_document() {
  static const std::string text = document("plain ascii words");
  return text;
}
const std::string& multibyte_document() {
  // Two-, three- and four-byte characters: "Übergrößen 日本語 😀".
  static const std::string text = document(
      "\xC3\x9C"
      "bergr\xC3\xB6\xC3\x9F"
      "en \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80");
  return text;
}

void read_with_kavro(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = kavro::json::read(text);
    if (!value) state.SkipWithError("the document did not read");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_with_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_KavroReadAscii(benchmark::State& state) { read_with_kavro(state, ascii_document()); }
void BM_NlohmannParseAscii(benchmark::State& state) { read_with_nlohmann(state, ascii_document()); }
void BM_KavroReadMultibyte(benchmark::State& state) { read_with_kavro(state, multibyte_document()); }
void BM_NlohmannParseMultibyte(benchmark::State& state) { read_with_nlohmann(state, multibyte_document()); }
BENCHMARK(BM_KavroReadAscii);
BENCHMARK(BM_NlohmannParseAscii);
BENCHMARK(BM_KavroReadMultibyte);
BENCHMARK(BM_NlohmannParseMultibyte);

}  // namespace

BENCHMARK_MAIN();
