// main() of benchmarks that use the database front: the front is started by
// the first benchmark that asks for it and stopped after the last one.

#include <benchmark/benchmark.h>

#include "db_front.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  kavro::test::stop_db_front();
  benchmark::Shutdown();
  return 0;
}
