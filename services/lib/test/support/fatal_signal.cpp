#include "fatal_signal.hpp"

#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

namespace kavro::test {
namespace {

void write_text(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const auto n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void on_fatal_signal(int number) {
  // SA_RESETHAND has put back the default action: raising the signal again
  // below ends the program by it, as ctest and the launcher expect.
  write_text("\ntest program: ended by signal ");
  char digits[16];
  int at = static_cast<int>(sizeof digits) - 1;
  digits[at] = '\0';
  int n = number;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && at > 0);
  write_text(digits + at);
  write_text(" (");
  write_text(strsignal(number));
  write_text(") in ");
  // Read, not built: gtest's own record of the running test. A death
  // test's child forwards no test events, so a copy a listener kept would
  // miss it.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    write_text("no test (before the first or after the last)");
  } else {
    write_text(test->test_suite_name());
    write_text(".");
    write_text(test->name());
  }
  write_text("; the stack that raised it:\n");
  std::array<void*, 64> frames{};
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  ::backtrace_symbols_fd(frames.data(), depth, STDERR_FILENO);
  ::raise(number);
}

}  // namespace

void report_fatal_signals() {
  // backtrace() loads the unwinder on its first call, which may allocate:
  // done here, not first in a handler that may run inside malloc.
  std::array<void*, 1> warm{};
  (void)::backtrace(warm.data(), 1);
  // A stack of its own, so a stack overflow can still be told.
  static std::array<char, 64 * 1024> alternate{};
  stack_t stack{};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  (void)::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) (void)::sigaction(number, &action, nullptr);
}

}  // namespace kavro::test
