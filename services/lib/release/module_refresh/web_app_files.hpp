#pragma once
// Files of built web app generations as the app server reads them: a
// generations folder holds one folder per generation (named by its address)
// with the built files under `dist`, and an `active.json` naming the active
// one. Nothing here follows a link, leaves a generation's `dist` folder or
// reads an unbounded file. Also the toolchain failure record's shape.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/file_fd.hpp"

namespace kavro::module_refresh {

// Largest file served from a generation (64 MiB): a file read through
// read_web_app_artifact is held in memory whole.
inline constexpr std::uint64_t kWebAppFileLimit = 67'108'864;
// `active.json` holds one short member; anything larger is not one.
inline constexpr std::uint64_t kActiveWebAppLimit = 1'024;
inline constexpr std::size_t kWebAppRequestLimit = 4'096;
inline constexpr std::string_view kToolchainUnavailableFormat = "kavro.web-app-toolchain-unavailable/v1";
inline constexpr std::size_t kToolchainReasonLimit = 2'048;

// The file at `path` opened for reading, with what fstat tells of it, after
// the checks of read_web_app_artifact up to its read: refused with the same
// texts from "… artifact is unavailable" to "… artifact is not a bounded
// ordinary file".
struct OpenedArtifact {
  fs::FileFd file;
  struct stat status {};
};
[[nodiscard]] std::expected<OpenedArtifact, std::string> open_web_app_artifact(const std::filesystem::path& path,
                                                                               std::uint64_t limit);
// The whole content of an opened artifact, read from its start: "…
// cannot read artifact", "… artifact exceeds byte limit" (it grew past
// `limit` since it was opened).
[[nodiscard]] std::expected<std::string, std::string> read_opened_artifact(const OpenedArtifact& opened,
                                                                           std::uint64_t limit);

// The whole content of the file at `path`. Refused with "build_web_app:
// artifact is unavailable" when a prefix of the path cannot be examined,
// "… linked artifacts are refused" when one is a link, "… cannot open
// artifact", "… cannot inspect artifact", "… artifact is not a bounded
// ordinary file" (not regular, more than one hard link, larger than
// `limit`), "… cannot read artifact" and "… artifact exceeds byte limit"
// (it grew past `limit` while read).
[[nodiscard]] std::expected<std::string, std::string> read_web_app_artifact(const std::filesystem::path& path,
                                                                            std::uint64_t limit);

// Passes only a UUID in its canonical form (36 lower-case hyphenated
// characters); else "build_web_app: invalid generation address".
[[nodiscard]] std::expected<void, std::string> check_generation_address(std::string_view text);

// The bytes of the file that `request` names in the generations folder
// `base`/`first`/`second`/`third` (the empty request names "index.html"):
// through "__web_app/<address>/…" from that generation, else from the one
// `active.json` names. Nothing when the request cannot name a generation
// file (too long; "#", "?", "\\" or NUL; an empty, "." or ".." segment;
// "config.js"; an invalid pinned address), when no generation is active or
// when the file does not exist. Errors: "build_web_app: activation is
// unavailable", "build_web_app: invalid active Web App", the address check's
// and read_web_app_artifact's texts, "build_web_app: asset is unavailable".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> resolve_web_app_file(
    const std::filesystem::path& base, std::string_view first, std::string_view second, std::string_view third,
    std::string_view request);

// Written as `unavailable.json` when the web app toolchain cannot be had.
struct ToolchainUnavailable {
  std::string format;
  std::string reason;
};

// The failure text without control characters (tab and line feed kept), cut
// to 2,048 bytes at a character boundary, trimmed.
[[nodiscard]] ToolchainUnavailable toolchain_unavailable_record(std::string_view failure);

}  // namespace kavro::module_refresh
