#pragma once
// The storage the benches' database front runs on, as the local stack opens
// it: KAVRO_BENCH_STORAGE names the engine's storage (surrealkv, the
// default, or rocksdb), KAVRO_BENCH_DB_SYNC how often it flushes (1s, as
// the local stack; every: at each commit).

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db_front.hpp"

namespace kavro::bench {

// Sets the front's storage to a folder below `dir` (before the first
// db_front()) and answers a line that names it; throws for a storage the
// setting does not know.
inline std::string use_bench_storage(const std::filesystem::path& dir) {
  const auto setting = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr && *value != '\0' ? value : fallback);
  };
  const auto kind = setting("KAVRO_BENCH_STORAGE", "surrealkv");
  if (kind != "surrealkv" && kind != "rocksdb") {
    throw std::runtime_error("KAVRO_BENCH_STORAGE is surrealkv or rocksdb, not " + kind);
  }
  const auto flush = setting("KAVRO_BENCH_DB_SYNC", "1s");
  test::use_db_front_storage(kind + "://" + (dir / "db").string() + "?sync=" + flush);
  return "storage: " + kind + ", flushed: " + flush;
}

}  // namespace kavro::bench
