#pragma once
// The operator command line's definition and its parsed form. Options that
// are not given stay absent: the defaults named in the help texts belong to
// the programs `kavro` starts, not to `kavro`.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavro::common {

struct LocalCommand {
  std::optional<std::string> bind;
  std::optional<std::string> root;
  std::optional<std::uint16_t> surreal_port;
  bool reset = false;
  std::optional<std::uint16_t> mcp_port;
};
struct ShellCommand {};
struct ApplyCommand {
  std::optional<std::string> migration;
  std::optional<std::string> confirm;
};
struct UserAddCommand {
  std::string email;
  std::optional<std::string> name;
  bool admin = false;
  std::optional<std::string> password;
  // Read the password from standard input (a no-echo prompt on a terminal).
  bool password_stdin = false;
};

using Command = std::variant<LocalCommand, ShellCommand, ApplyCommand, UserAddCommand>;

// What parsing decided: run a command, or end with this status (help,
// version and usage errors, already written to their streams).
struct ParseOutcome {
  std::optional<Command> command;
  int exit_status = 0;
  std::optional<std::string> state;  // --state: the local stack whose settings to use
};

// Parses `args` (program path first); writes help, version and usage errors.
[[nodiscard]] ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace kavro::common
