#pragma once
// The checkout the tests were built from, for files they read from it (the
// module template, the front's launcher, the npm peers). Kept out of every
// other file's compile line so a second checkout still shares compiler-cache
// hits.

#include <filesystem>

namespace kavro::test {

[[nodiscard]] const std::filesystem::path& source_dir();

}  // namespace kavro::test
