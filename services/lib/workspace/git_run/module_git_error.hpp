#pragma once
// The error of every module git operation: a complete message for people, a
// flag that tells the tool a merge stopped on conflicts, and the kind a caller
// decides on. It is shown by its message alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs_error.hpp"

namespace kavro::git_run {

// What a caller may act on; everything else is kFailed.
enum class ModuleGitErrc : std::uint8_t {
  kFailed,
  // The chosen connection is one the user removed.
  kConnectionRemoved,
  // The chosen connection is not in the book (the book itself was read).
  kConnectionUnknown,
  // The remote wants a credential and none was given, or the host's own is
  // not available.
  kCredentialRequired,
  // The remote refused the credential given.
  kCredentialRejected,
};

struct ModuleGitError {
  std::string message;
  bool conflict = false;
  ModuleGitErrc code = ModuleGitErrc::kFailed;

  [[nodiscard]] static ModuleGitError of(std::string message) { return ModuleGitError{std::move(message), false}; }
  [[nodiscard]] static ModuleGitError of(ModuleGitErrc code, std::string message) {
    return ModuleGitError{std::move(message), false, code};
  }
  // Either credential kind: the fixed messages that say what to set up.
  [[nodiscard]] bool credential() const {
    return code == ModuleGitErrc::kCredentialRequired || code == ModuleGitErrc::kCredentialRejected;
  }
  friend bool operator==(const ModuleGitError&, const ModuleGitError&) = default;
};

// "module_git: git <first argument or "command"> failed", then ": " and the
// trimmed detail when that is not blank.
[[nodiscard]] ModuleGitError git_failed_error(const std::vector<std::string>& args, std::string_view detail);

// "module_git: git is unavailable: <system error text>".
[[nodiscard]] ModuleGitError git_unavailable_error(std::string_view system_error);

// "module_git: git wrote non-UTF-8 text".
[[nodiscard]] ModuleGitError git_non_utf8_error();

// "<prefix><fs error text>", for the messages that end in the system's error.
[[nodiscard]] ModuleGitError fs_failure(std::string_view prefix, const fs::Error& error);

}  // namespace kavro::git_run
