#pragma once
// KAVRO_ASSERT(condition, text): an invariant the code relies on, checked in
// every build type. When it does not hold, the process writes where and what
// to standard error and aborts: going on would act on a state the code was
// never meant to reach (an unchecked lookup read past its end, say).

#include <source_location>

namespace kavro::invariant {

[[noreturn]] void assertion_failed(const char* condition, const char* text, std::source_location where);

}  // namespace kavro::invariant

#define KAVRO_ASSERT(condition, text) \
  ((condition) ? static_cast<void>(0) \
               : ::kavro::invariant::assertion_failed(#condition, text, std::source_location::current()))
