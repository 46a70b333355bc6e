#pragma once
// Small module trees on disk for the guard's tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::schema_guard::testing {

// Writes `content` to root/relative, creating the folders on the way.
void put(const std::filesystem::path& root, std::string_view relative, std::string_view content);

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

}  // namespace kavro::schema_guard::testing
