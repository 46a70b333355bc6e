/*
 * Turns a request into file bytes in stages: the request text is checked, a generation is taken
 * from the request or from `active.json`, then the file is tested for existence and read whole.
 * Reading `active.json` goes through the same open and bounded read as reading an asset. There are
 * three outcomes: bytes, nothing when the request has no file to give, and a refusal text when
 * what is on disk cannot be examined or accepted. No state is kept between calls, so a changed
 * `active.json` counts from the next request that does not pin a generation.
 */
#include "module_refresh/web_app_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/file_fd.hpp"
#include "json/reader.hpp"
#include "registry/registry_snapshot.hpp"
#include "text/utf8.hpp"

namespace kavro::module_refresh {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPinnedGenerationPrefix = "__web_app/";

std::unexpected<std::string> web_app_refusal(std::string_view text) { return std::unexpected(std::string(text)); }

enum class WebAppPresence { kPresent, kMissing, kUnknown };

// Links followed, as the existence tests of a served file are.
WebAppPresence web_app_presence(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return WebAppPresence::kPresent;
  // ENOTDIR counts as missing: where `a` is a plain file, a request for `a/b` has nothing to give.
  // Other failures, such as a denied folder, stay unknown so that they surface as errors and not
  // as an absent file.
  return errno == ENOENT || errno == ENOTDIR ? WebAppPresence::kMissing : WebAppPresence::kUnknown;
}

// A request that can name a file below a generation's `dist` at all.
bool is_servable_request(std::string_view request) {
  if (request.size() > kWebAppRequestLimit) return false;
  // The length is given because the literal holds a NUL, where a view built without it would end.
  if (request.find_first_of(std::string_view("#?\\\0", 4)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = request.find('/', start);
    const auto segment =
        request.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // `assets/app.js` gives two plain segments and passes; `/a`, `a//b` and `a/` each give an
    // empty one and fail.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The generation `active.json` names: a strict object whose one member is
// `generation`, a canonical address.
std::expected<std::string, std::string> active_web_app_generation(const stdfs::path& generations) {
  const auto record = generations / "active.json";
  switch (web_app_presence(record)) {
    case WebAppPresence::kUnknown:
      return web_app_refusal("build_web_app: activation is unavailable");
    case WebAppPresence::kMissing:
      return std::string();
    case WebAppPresence::kPresent:
      break;
  }
  auto bytes = read_web_app_artifact(record, kActiveWebAppLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto value = json::read(*bytes);
  if (!value || !value->is_object() || value->members().size() != 1 || value->members().front().name != "generation" ||
      !value->members().front().value.is_string()) {
    return web_app_refusal("build_web_app: invalid active Web App");
  }
  auto generation = value->members().front().value.as_string();
  // The caller uses this text as a folder name, so it must pass the same check as an address
  // pinned in a request.
  if (auto valid = check_generation_address(generation); !valid) return std::unexpected(std::move(valid.error()));
  return generation;
}

}  // namespace

std::expected<OpenedArtifact, std::string> open_web_app_artifact(const stdfs::path& path, std::uint64_t limit) {
  stdfs::path prefix;
  // Examines each prefix in turn, `/a` before `/a/b`, because O_NOFOLLOW at the open below
  // concerns the last component only.
  for (const auto& part : path) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return web_app_refusal("build_web_app: artifact is unavailable");
    if (S_ISLNK(st.st_mode)) return web_app_refusal("build_web_app: linked artifacts are refused");
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the test
  // for a regular file then refuses.
  fs::FileFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return web_app_refusal("build_web_app: cannot open artifact");
  auto st = fs::status(file);
  if (!st) return web_app_refusal("build_web_app: cannot inspect artifact");
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || static_cast<std::uint64_t>(st->st_size) > limit) {
    return web_app_refusal("build_web_app: artifact is not a bounded ordinary file");
  }
  return OpenedArtifact{std::move(file), *st};
}

std::expected<std::string, std::string> read_opened_artifact(const OpenedArtifact& opened, std::uint64_t limit) {
  // One byte beyond the limit tells a full file from an overlong one: with a limit of 1,024, a
  // result of 1,024 bytes passes and one of 1,025 is refused.
  auto bytes = fs::read_up_to(opened.file, limit + 1);
  if (!bytes) return web_app_refusal("build_web_app: cannot read artifact");
  if (bytes->size() > limit) return web_app_refusal("build_web_app: artifact exceeds byte limit");
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_web_app_artifact(const stdfs::path& path, std::uint64_t limit) {
  auto opened = open_web_app_artifact(path, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_opened_artifact(*opened, limit);
}

std::expected<void, std::string> check_generation_address(std::string_view text) {
  auto canonical = registry::canonical_uuid(text);
  // Comparing with the input refuses other spellings of a valid UUID, such as upper case, so a
  // generation has one folder name.
  if (!canonical || *canonical != text) return web_app_refusal("build_web_app: invalid generation address");
  return {};
}

std::expected<std::optional<std::string>, std::string> resolve_web_app_file(const stdfs::path& base,
                                                                            std::string_view first,
                                                                            std::string_view second,
                                                                            std::string_view third,
                                                                            std::string_view request) {
  const auto generations = base / first / second / third;
  const std::string_view wanted = request.empty() ? std::string_view("index.html") : request;
  if (!is_servable_request(wanted) || wanted == "config.js") return std::nullopt;

  stdfs::path file;
  if (wanted.starts_with(kPinnedGenerationPrefix)) {
    const auto rest = wanted.substr(kPinnedGenerationPrefix.size());
    const auto generation = rest.substr(0, rest.find('/'));
    if (!check_generation_address(generation)) return std::nullopt;
    // `wanted` keeps its prefix, so `__web_app/<address>/app.js` is looked up as
    // `<address>/dist/__web_app/<address>/app.js`. `active.json` is not consulted on this branch.
    file = generations / generation / "dist" / wanted;
  } else {
    auto generation = active_web_app_generation(generations);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (generation->empty()) return std::nullopt;
    file = generations / *generation / "dist" / wanted;
  }
  // Asked before the read, which would report a missing file as an error; here a missing file has
  // to give nothing.
  switch (web_app_presence(file)) {
    case WebAppPresence::kUnknown:
      return web_app_refusal("build_web_app: asset is unavailable");
    case WebAppPresence::kMissing:
      return std::nullopt;
    case WebAppPresence::kPresent:
      break;
  }
  auto bytes = read_web_app_artifact(file, kWebAppFileLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

ToolchainUnavailable toolchain_unavailable_record(std::string_view failure) {
  const std::string kept = text::drop_control_characters(std::string(failure));
  const auto cut = text::cut_at_char_boundary(kept, kToolchainReasonLimit);
  // Trimmed after the cut, since the cut itself can leave white space at the end; the reason may
  // thus be shorter than the limit.
  return ToolchainUnavailable{std::string(kToolchainUnavailableFormat), std::string(text::trim_unicode(cut))};
}

}  // namespace kavro::module_refresh
