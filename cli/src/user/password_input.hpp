#pragma once
// Where `kavro user-add` takes a chosen password from without it showing up
// in the process list or the shell's history: standard input, read as one
// line, or, when standard input is a terminal, a prompt that does not echo
// and asks twice.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "common/cli_definition.hpp"

namespace kavro::user {

// The most a password from standard input may hold.
inline constexpr std::size_t kPasswordInputLimit = 4096;

// The password the command names (--password, or --password-stdin read
// now), nothing when one is to be generated, or the refusal's text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> chosen_password(
    const common::UserAddCommand& command);

// One password from `fd`: the bytes up to the first line end (LF or CR LF),
// which must be the last bytes given; at most kPasswordInputLimit bytes.
[[nodiscard]] std::expected<std::string, std::string> read_password_line(int fd);

}  // namespace kavro::user
