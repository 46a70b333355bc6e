#pragma once
// `kavro user-add`: one `user` row someone can sign in with. The password is
// hashed by the database inside the statement; a generated one is printed
// once and kept nowhere.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/cli_definition.hpp"
#include "common/command_error.hpp"

namespace kavro::user {

inline constexpr std::size_t kGeneratedPasswordLength = 24;

// 24 characters, each uniform over A-Z, a-z and 0-9.
[[nodiscard]] std::string generate_password();

// The new row's id: "u" and 19 lower-case letters and digits. Every reader
// takes an id the database quotes (one that begins with a digit), but a
// bare one reads the same in logs, grants and the address bar.
inline constexpr std::size_t kUserIdLength = 20;
[[nodiscard]] std::string generate_user_id();

// The address trimmed and lower-cased; nothing when it is empty or has no "@".
[[nodiscard]] std::optional<std::string> normalise_email(const std::string& email);

// The trimmed name when it is not blank, else the address before its "@".
[[nodiscard]] std::string display_name(const std::optional<std::string>& name, const std::string& email);

[[nodiscard]] boost::asio::awaitable<common::CommandResult> run_user_add(common::UserAddCommand command);

}  // namespace kavro::user
