#include "invariant/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavro::invariant {

void assertion_failed(const char* condition, const char* text, std::source_location where) {
  // Plain stdio: the logger may be the thing whose invariant broke.
  std::fprintf(stderr, "%s:%u: %s: invariant failed: %s (%s)\n", where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name(), text, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kavro::invariant
