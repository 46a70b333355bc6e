/*
 * Keeps an environment as a list of pairs in insertion order; inherit() and base_environment()
 * both add through set_env, which replaces a name already present.
 */
#include "proc/command.hpp"

#include <algorithm>
#include <cstdlib>

namespace kavro::proc {

void set_env(Environment& env, std::string_view name, std::string_view value) {
  auto it = std::ranges::find_if(env, [&](const auto& kv) { return kv.first == name; });
  if (it != env.end()) {
    it->second = std::string(value);
  } else {
    env.emplace_back(std::string(name), std::string(value));
  }
}

std::optional<std::string_view> get_env(const Environment& env, std::string_view name) {
  auto it = std::ranges::find_if(env, [&](const auto& kv) { return kv.first == name; });
  if (it == env.end()) return std::nullopt;
  // The view points into the entry in `env`, so changing or removing that entry invalidates it.
  return std::string_view(it->second);
}

void inherit(Environment& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    // An unset variable leaves any existing entry as it was; one set to empty is copied.
    if (const char* v = std::getenv(std::string(name).c_str())) set_env(env, name, v);
  }
}

Environment base_environment() {
  Environment env;
  const char* path = std::getenv("PATH");
  set_env(env, "PATH", path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
  set_env(env, "LANG", "C.UTF-8");
  set_env(env, "TZ", "UTC");
  return env;
}

}  // namespace kavro::proc
