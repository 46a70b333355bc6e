#pragma once
// The library preloaded into the tests' database fronts that names the
// sender of each signal that would stop one (signal_senders/).

#include <filesystem>

namespace kavro::test {

// Where the build put it.
std::filesystem::path signal_senders_library();

}  // namespace kavro::test
