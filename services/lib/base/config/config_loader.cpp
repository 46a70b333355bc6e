/*
 * Picks one environment file, parses its lines into the process environment, then builds the
 * configuration record from that environment. The text flows from choose_env_file through
 * load_env_file to apply_env_text, and load_config reads the results back with getenv, so the
 * process environment is the state these steps share. The file has to be applied before the
 * required variables are checked, or settings it supplies would be reported as missing. Because
 * setenv is not thread-safe, no other thread may be using the environment meanwhile.
 */
#include "config/config_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "config/unicode_env.hpp"
#include "text/utf8.hpp"

namespace kavro::config {
namespace {

namespace stdfs = std::filesystem;
using error::LibError;

constexpr std::string_view kDevEnv = ".kavro/dev.env";
constexpr std::string_view kSystemEnvFile = "/etc/kavro/kavro.env";

// stat follows symbolic links, so a link to a regular file counts; a directory or a failed lookup
// does not.
bool names_regular_file(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool export_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The variables every program needs, in the order they are checked.
constexpr std::array<const char*, 7> kRequired = {"KAVRO_CUSTOMER",  "MODULE_ROOT",      "SURREAL_USER",
                                                  "SURREAL_PASS",    "SURREAL_ENDPOINT", "SURREAL_NAMESPACE",
                                                  "SURREAL_DATABASE"};

// Only an unset variable is missing; one set to an empty string passes.
std::expected<std::string, LibError> required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr)
    return std::unexpected(LibError::config(fmt::format("missing required environment variable {}", name)));
  std::string s(v);
  if (!text::is_valid_utf8(s)) {
    return std::unexpected(LibError::config(fmt::format("environment variable {} is not valid UTF-8", name)));
  }
  return s;
}

std::expected<std::string, LibError> mcp_bind_from_env() {
  const char* v = std::getenv("MCP_BIND");
  if (v == nullptr) return std::string(kDefaultMcpBind);
  std::string s(v);
  if (!text::is_valid_utf8(s)) {
    return std::unexpected(LibError::config("environment variable MCP_BIND is not valid UTF-8"));
  }
  return s;
}

}  // namespace

stdfs::path choose_env_file() {
  // An explicit file is returned without an existence check, so a wrong path does not fall through
  // to the other candidates.
  if (auto f = unicode_env("KAVRO_ENV_FILE")) return stdfs::path(std::string(*f));
  if (auto root = unicode_env("MODULE_ROOT")) {
    const auto candidate = stdfs::path(std::string(text::trim_unicode(*root))) / kDevEnv;
    if (names_regular_file(candidate)) return candidate;
  }
  if (names_regular_file(stdfs::path(kDevEnv))) return stdfs::path(kDevEnv);
  std::error_code ec;
  auto dir = stdfs::current_path(ec);
  if (!ec) {
    while (true) {
      const auto candidate = dir / kDevEnv;
      if (names_regular_file(candidate)) return candidate;
      // The root's parent_path is the root itself, so without this exit the climb would never end.
      if (!dir.has_relative_path()) break;  // the file-system root
      dir = dir.parent_path();
    }
  }
  return stdfs::path(kSystemEnvFile);
}

std::expected<std::optional<std::string>, LibError> load_env_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT alone means "no file"; other failures, such as denied permission, are reported rather
    // than ignored.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(LibError(error::IoError::from_errno(errno)));
  }
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;  // EISDIR for a directory
      ::close(fd);
      return std::unexpected(LibError(error::IoError::from_errno(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character can straddle two reads.
  if (!text::is_valid_utf8(data)) {
    return std::unexpected(LibError(error::IoError::custom(std::string(error::kInvalidUtf8Stream))));
  }
  return std::optional<std::string>(std::move(data));
}

std::string_view unquote_env_value(std::string_view value) {
  // The size test keeps a lone quote from matching itself as both ends; inner quotes stay as they
  // are.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// For export A="x=1", the prefix is dropped, the first "=" splits off key A, and unquoting leaves
// x=1. A "#" after the start of the line is not a comment, so it stays in the value.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view raw) {
  auto line = text::trim_unicode(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Requiring whitespace after the word leaves exported=1 and export=1 as ordinary keys; the size
  // test keeps line[6] in range.
  if (line.size() > 6 && line.starts_with("export") && export_whitespace(line[6])) {
    std::size_t i = 6;
    while (i < line.size() && export_whitespace(line[i])) ++i;
    line = text::trim_unicode(line.substr(i));
    if (line.empty() || line.front() == '#') return std::nullopt;
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = text::trim_unicode(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  const auto value = unquote_env_value(text::trim_unicode(line.substr(eq + 1)));
  return std::pair{std::string(key), std::string(value)};
}

void apply_env_text(std::string_view text) {
  std::size_t pos = 0;
  // pos may equal the size after a final newline; that last empty line is ignored and the loop
  // then breaks.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto kv = parse_env_line(line)) {
      const auto& [key, value] = *kv;
      // setenv cannot hold a NUL or a key with "="; such lines are skipped.
      const bool placeable = key.find('\0') == std::string::npos && value.find('\0') == std::string::npos &&
                             key.find('=') == std::string::npos;
      // A variable set to an empty string still counts as present. When a key repeats within the
      // file, its first settable line wins, as later ones find it set.
      if (placeable && std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::span<const char* const> required_variables() { return kRequired; }

std::expected<void, LibError> apply_env_file() {
  auto text = load_env_file(choose_env_file());
  if (!text) return std::unexpected(text.error());
  if (*text) apply_env_text(**text);
  return {};
}

std::expected<EnvConfig, LibError> load_config() {
  if (auto applied = apply_env_file(); !applied) return std::unexpected(applied.error());

  std::array<std::string, kRequired.size()> values;
  // Stops at the first failing variable, so one error names one variable even if several are
  // missing.
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    auto v = required_env(kRequired[i]);
    if (!v) return std::unexpected(v.error());
    values[i] = std::move(*v);
  }
  auto bind = mcp_bind_from_env();
  if (!bind) return std::unexpected(bind.error());
  // Values are matched to fields by position, so the order of kRequired must follow the field
  // order of EnvConfig.
  return EnvConfig{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3]),
                   std::move(values[4]), std::move(values[5]), std::move(values[6]), std::move(*bind)};
}

}  // namespace kavro::config
