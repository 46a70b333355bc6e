// The sanitizer runtimes' options, compiled into every program of a
// sanitizer build. Tests, node peers and the service itself start programs
// with an environment of their own making, so options set in the
// environment of the test run would reach only the first program of a
// chain; compiled in, every program runs with them wherever it is started.
// ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS still override
// them one option at a time.
//
// KAVRO_SANITIZER_REPORTS (a path prefix) sends the reports to files
// `<prefix>.<program>.<pid>`: given to the programs a test starts, whose
// stderr the test reads as log lines and would keep a report from view.
// scripts/test.sh prints those files after the run and fails when there is
// one. Test programs report on stderr, which ctest shows.

#define KAVRO_SANITIZER_STRING2(x) #x
#define KAVRO_SANITIZER_STRING(x) KAVRO_SANITIZER_STRING2(x)

#ifdef KAVRO_SANITIZER_REPORTS
#define KAVRO_SANITIZER_LOG ":log_exe_name=1:log_path=" KAVRO_SANITIZER_STRING(KAVRO_SANITIZER_REPORTS)
#else
#define KAVRO_SANITIZER_LOG ""
#endif

extern "C" {

// Leaks fail the program at its exit; a fault stops it with exit status 1
// rather than an abort (a core file per fault on a busy machine); a global
// read before its initializer ran counts as a fault.
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=1:halt_on_error=1:abort_on_error=0:check_initialization_order=1" KAVRO_SANITIZER_LOG;
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0" KAVRO_SANITIZER_LOG;
}

// Undefined behaviour stops the program already (-fno-sanitize-recover);
// the stack says where.
__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1" KAVRO_SANITIZER_LOG;
}

// A race is reported and the run goes on, so one run shows every race of a
// test; the program then exits with status 66. A child process starts in
// this process's memory and only execs (proc's spawn road), which the
// runtime would otherwise take for a forked copy starting threads and stop.
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=0:second_deadlock_stack=1:die_after_fork=0" KAVRO_SANITIZER_LOG;
}
}
