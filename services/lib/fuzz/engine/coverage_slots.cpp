// Coverage for libFuzzer from g++: g++ instruments code with
// -fsanitize-coverage=trace-pc (a call to __sanitizer_cov_trace_pc in every
// block) but not with the guards or inline counters libFuzzer reads, and
// libFuzzer no longer counts bare trace-pc calls. Each call here bumps one
// of 64 Ki 8-bit counters, picked from the block's address and the previous
// block's (so the counter stands for an edge, as libFuzzer's own do), and
// the table is handed to libFuzzer as one module's inline counters.
// Comparisons (-fsanitize-coverage=trace-cmp) go to libFuzzer's own hooks
// unchanged. The build weakens libFuzzer's own __sanitizer_cov_trace_pc so
// this one is used (cmake/KavroFuzzers.cmake).

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
alignas(64) std::uint8_t slots[kSlots];
thread_local std::uintptr_t previous_block = 0;

}  // namespace

// Weak: the corpus replay of a fuzz build has no libFuzzer to register with.
extern "C" __attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

__attribute__((constructor)) void register_slots() {
  if (__sanitizer_cov_8bit_counters_init != nullptr) __sanitizer_cov_8bit_counters_init(slots, slots + kSlots);
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::size_t slot = (block ^ previous_block) & (kSlots - 1);
  // Shifted so that A->B and B->A, and a block's edge to itself, differ.
  previous_block = block >> 1;
  ++slots[slot];
}

// g++ also reports comparisons of floating-point values, which libFuzzer
// has no hook for: nothing to learn from them.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
