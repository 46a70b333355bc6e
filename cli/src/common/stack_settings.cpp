/*
 * Finds a local stack's settings file and gathers the configuration the operator's commands run
 * with. The process environment is the shared state: use_stack_settings and load_operator_config
 * put values from files into it, and the later steps read them back from there. Settings meant to
 * count must therefore be applied before load_operator_config runs.
 */
#include "common/stack_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "config/config_loader.hpp"
#include "error/lib_error.hpp"
#include "text/join.hpp"

namespace kavro::common {
namespace {

namespace stdfs = std::filesystem;

// stat follows symbolic links, so a link to a regular file counts. A failed stat reads as no file.
bool settings_file_exists(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only an unset or empty variable fails. A value made of spaces counts as set.
bool set_and_not_blank(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::expected<std::optional<stdfs::path>, CommandError> find_stack_settings(const std::optional<std::string>& state,
                                                                            const stdfs::path& cwd) {
  if (state) {
    const auto file = stdfs::path(*state) / kStackSettingsFile;
    if (settings_file_exists(file)) return file;
    return std::unexpected(command_error(
        fmt::format("{} holds no local stack settings ({}); start the stack with scripts/run-local.sh first", *state,
                    kStackSettingsFile)));
  }
  if (set_and_not_blank("KAVRO_LOCAL_STATE")) {
    const auto file = stdfs::path(std::getenv("KAVRO_LOCAL_STATE")) / kStackSettingsFile;
    // Unlike a folder named with --state, one without a settings file is no error here, and the
    // search goes on from `cwd`.
    if (settings_file_exists(file)) return file;
  }
  for (auto dir = cwd; !dir.empty(); dir = dir.parent_path()) {
    const auto file = dir / kDefaultStateFolder / kStackSettingsFile;
    if (settings_file_exists(file)) return file;
    // The parent of "/" is "/" again, so without this stop the loop would never end. A relative
    // `cwd` ends through the empty path instead.
    if (!dir.has_relative_path()) break;  // the file-system root
  }
  return std::optional<stdfs::path>();
}

CommandResult use_stack_settings(const stdfs::path& file) {
  auto text = config::load_env_file(file);
  if (!text) return std::unexpected(command_error(fmt::format("reading {}", file.string()), text.error().text()));
  // When the loader returns no text, nothing is applied and the call still succeeds.
  if (*text) config::apply_env_text(**text);
  return {};
}

std::expected<std::string, CommandError> read_secret_file(const stdfs::path& file, std::string_view setting) {
  const auto context = fmt::format("reading {} ({})", file.string(), setting);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
  // below use the open descriptor, so they describe the very file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(command_error(context, error::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(command_error(context, "not a regular file"));
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600 and
  // 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return std::unexpected(command_error(
        context, fmt::format("its mode {:04o} lets others read it; make it 0600 (chmod 600)", st.st_mode & 07777)));
  }
  std::string data;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(command_error(context, error::os_error_text(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Without a newline find returns npos, and the whole content is the secret.
  return data.substr(0, data.find('\n'));
}

std::expected<config::EnvConfig, CommandError> load_operator_config() {
  auto env_text = config::load_env_file(config::choose_env_file());
  if (!env_text) return std::unexpected(command_error(env_text.error()));
  if (*env_text) config::apply_env_text(**env_text);
  // Comes after the environment file is applied, so that file may supply SURREAL_PASS_FILE. The
  // password is then put into the environment, where the check below and load_config look for it.
  if (std::getenv("SURREAL_PASS") == nullptr && set_and_not_blank("SURREAL_PASS_FILE")) {
    auto pass = read_secret_file(std::getenv("SURREAL_PASS_FILE"), "SURREAL_PASS_FILE");
    if (!pass) return std::unexpected(std::move(pass.error()));
    ::setenv("SURREAL_PASS", pass->c_str(), 1);
  }
  std::vector<std::string> missing;
  for (const char* name : config::required_variables()) {
    // A variable set to an empty string counts as present.
    if (std::getenv(name) == nullptr) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    return std::unexpected(command_error(fmt::format(
        "missing required environment variable{} {}; outside a local stack set them (SURREAL_PASS_FILE may name "
        "a 0600 file holding SURREAL_PASS), or run kavro in the checkout of a running local stack, or name its "
        "state folder with --state DIR",
        missing.size() == 1 ? "" : "s", text::join(missing, ", "))));
  }
  auto loaded = config::load_config();
  if (!loaded) return std::unexpected(command_error(loaded.error()));
  return std::move(*loaded);
}

}  // namespace kavro::common
