// A child run to its end through proc::run (started from the program's one
// starting thread, its outputs read through pipes, its group ended before
// the reap) against the plainest start there is: posix_spawn of the same
// program on the calling thread and a wait for it. Compare the two rows of
// one thread count within one run; at 8 threads every start goes through
// the one starting thread at once.
//
//   build-rel/services/lib/bench/proc_start_bench

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "proc/process_runner.hpp"

extern char** environ;

namespace {

void BM_PosixSpawnOnTheCallingThread(benchmark::State& state) {
  char program[] = "/bin/true";
  char* const argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void BM_ProcRun(benchmark::State& state) {
  kavro::proc::Command command;
  command.program = "/bin/true";
  command.env = kavro::proc::base_environment();
  for (auto _ : state) {
    const auto out = kavro::proc::run(command);
    if (!out || !out->success()) {
      state.SkipWithError("the run failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_PosixSpawnOnTheCallingThread)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ProcRun)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
