/*
 * The first touch of a name stores its original state, later ones only overwrite the variable, and
 * the destructor writes the stored states back.
 */
#pragma once
// Sets and unsets process variables for one test and restores them after.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kavro::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Saving again would store the test's own value as the original.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    // nullopt marks a name that was not set, which is later unset instead of set to empty.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kavro::test
