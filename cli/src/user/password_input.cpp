/*
 * Obtains the password for a new account from standard input or the command's own option. A
 * terminal is prompted twice with echo off, while a pipe or file is read directly. Both ways go
 * through read_password_line, so the same length and one-line rules hold for them.
 */
#include "user/password_input.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kavro::user {
namespace {

constexpr std::string_view kNotOneLine = "the password on standard input must be one line";

// Prompts go to standard error, which keeps them out of redirected output. Partial writes are
// continued; a failed one is dropped, and the read goes on without its prompt.
void say(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Echo off for as long as this lives; the terminal's settings come back
// whichever way the read ends.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    // ECHONL still shows the line end, so the next text starts on a new line although the password
    // stayed hidden.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH discards input typed but not yet read. If the change fails, active_ stays false
    // and the destructor leaves the terminal alone.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  [[nodiscard]] bool active() const { return active_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// Echo goes off before the first prompt shows, so nothing typed after it
// can be echoed.
std::expected<std::string, std::string> password_from_terminal(int fd) {
  const NoEcho quiet(fd);
  if (!quiet.active()) return std::unexpected(std::string("cannot turn off the terminal's echo for the password"));
  say("Password: ");
  auto first = read_password_line(fd);
  if (!first) return first;
  if (first->empty()) return std::unexpected(std::string("the password is empty"));
  say("Repeat password: ");
  auto second = read_password_line(fd);
  if (!second) return second;
  if (*first != *second) return std::unexpected(std::string("the two passwords differ"));
  return first;
}

}  // namespace

std::expected<std::string, std::string> read_password_line(int fd) {
  std::string bytes;
  char buffer[512];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("cannot read the password from standard input"));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The 2 leaves room for CR LF, so 4096 bytes and their line end pass. From 4099 on the input
    // is too long even without a line end, and stopping bounds the memory used.
    if (bytes.size() > kPasswordInputLimit + 2) break;
    // A terminal delivers a line at a time: the first line end is the end.
    if (::isatty(fd) != 0 && bytes.find('\n') != std::string::npos) break;
  }
  // Removes one line end: "abc\r\n" gives "abc", while "abc\n\n" keeps an LF and is refused below.
  if (bytes.ends_with('\n')) bytes.pop_back();
  if (bytes.ends_with('\r')) bytes.pop_back();
  if (bytes.size() > kPasswordInputLimit) {
    return std::unexpected("the password on standard input is longer than " + std::to_string(kPasswordInputLimit) +
                           " bytes");
  }
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(std::string(kNotOneLine));
  }
  return bytes;
}

std::expected<std::optional<std::string>, std::string> chosen_password(const common::UserAddCommand& command) {
  if (command.password_stdin) {
    auto read = ::isatty(STDIN_FILENO) != 0 ? password_from_terminal(STDIN_FILENO) : read_password_line(STDIN_FILENO);
    if (!read) return std::unexpected(std::move(read.error()));
    // Reached by an empty pipe or a bare line end; the terminal prompt has refused an empty
    // password already.
    if (read->empty()) return std::unexpected(std::string("no password on standard input"));
    return std::optional<std::string>(std::move(*read));
  }
  // An empty --password counts as none given.
  if (command.password && !command.password->empty()) return command.password;
  return std::nullopt;
}

}  // namespace kavro::user
