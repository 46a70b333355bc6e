#pragma once
// A module's connection book (connections.json in its git home): the
// connections its working copy can use, the name shown for each, the
// credential each stands for, and the ids the user removed. Readers take no
// lock (the file is only replaced whole); writers hold the operation lock.

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "git_run/module_git_error.hpp"

namespace kavro::module_git {

struct GitConnection {
  std::string id;
  std::string name;
  std::string credential;
  friend bool operator==(const GitConnection&, const GitConnection&) = default;
};

struct ConnectionBook {
  std::map<std::string, GitConnection> entries;
  std::set<std::string> removed;
  friend bool operator==(const ConnectionBook&, const ConnectionBook&) = default;
};

inline constexpr std::string_view kBuiltinConnectionId = "tolvarn";
inline constexpr std::string_view kBuiltinConnectionName = "Tolvarn Systems";
[[nodiscard]] GitConnection builtin_connection();

// The book; the built-in connection alone when there is no file (nothing is
// written). "Connections unavailable." for any failure to examine, read or
// parse the file.
[[nodiscard]] std::expected<ConnectionBook, git_run::ModuleGitError> read_connection_book(
    const std::filesystem::path& root);

// The book's text: entries before removed, two-space indentation, no final
// line break.
[[nodiscard]] std::string connection_book_text(const ConnectionBook& book);

// Replaces connections.json atomically (write_git_state_file's errors).
[[nodiscard]] std::expected<void, git_run::ModuleGitError> write_connection_book(const std::filesystem::path& root,
                                                                                 const ConnectionBook& book);

// The credential reference a choice stands for: "anonymous" as it is; a
// listed id's credential; a "secret:" choice as it is. "The selected
// connection was removed. Select another connection." (kConnectionRemoved)
// for a removed id, "The selected connection is unavailable. Select another
// connection." (kConnectionUnknown) for an id the book does not list, and
// read_connection_book's failure (kFailed) when the book cannot be read.
// Takes no lock.
[[nodiscard]] std::expected<std::string, git_run::ModuleGitError> resolve_connection_choice(
    const std::filesystem::path& root, std::string_view choice);

// The built-in connection is listed and not removed (true without a file).
[[nodiscard]] std::expected<bool, git_run::ModuleGitError> builtin_connection_active(const std::filesystem::path& root);

// The map's choice for exactly this URL, else "tolvarn" for an official
// module repository, else "anonymous".
[[nodiscard]] std::string connection_for_repository(const std::map<std::string, std::string>& connections,
                                                    std::string_view url);

// "secret:" followed by 1 to 128 ASCII letters, digits or underscores: a
// module secret named as a credential.
[[nodiscard]] bool is_secret_reference(std::string_view text);

// "GITHUB_" followed by the text's ASCII letters and digits (anything else
// one "_"), at most 128 bytes: the module secret holding a connection's token.
[[nodiscard]] std::string github_env_key(std::string_view text);

}  // namespace kavro::module_git
