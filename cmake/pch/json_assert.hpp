#pragma once
// nlohmann-json with a read that finds nothing where it looked (a const
// `value["key"]` of a missing key, an iterator read past the end) throwing
// the library's own out_of_range, as `at()` does. The library's own check is
// assert(): it ends the whole program, so a service loses every request it
// holds and a test program its stack, with words that name only a line of
// the library, and with NDEBUG it reads past the end of the map instead.
// The library reads JSON_ASSERT only while its header is read, so this is
// the one header that includes it, ahead of everything else in every
// precompiled header.

#include <string>

namespace kavro::pch {
[[noreturn]] inline void json_read_failed(const char* check);
}  // namespace kavro::pch

#define JSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::kavro::pch::json_read_failed(#x))

#include <nlohmann/json.hpp>  // complete type: the library read with the check above

[[noreturn]] inline void kavro::pch::json_read_failed(const char* check) {
  throw nlohmann::json::out_of_range::create(
      403, std::string("a read of a JSON value found nothing where it looked (") + check + ")", nullptr);
}
