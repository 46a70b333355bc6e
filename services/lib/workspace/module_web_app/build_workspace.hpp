#pragma once
// The host directories of Web App builds: where a module's builds live, how a
// build's files are staged and fingerprinted, which outputs are admitted, and
// how a finished build becomes the activated generation. Nothing here follows
// a symbolic link where a link could redirect a write; every failure text
// begins "build_web_app: " whoever calls.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "module_web_app/web_app_files.hpp"
#include "registry/module_chain.hpp"

namespace kavro::request {
struct RequestSession;
}

namespace kavro::module_web_app {

// "/" then "modules/<name>/" for each module of the chain, root first.
[[nodiscard]] std::string module_web_app_path(const registry::ModuleChain& chain);
[[nodiscard]] std::string module_web_app_path(const request::RequestSession& session);

// base/first/second/third.
[[nodiscard]] std::filesystem::path join_path3(const std::filesystem::path& base, std::string_view first,
                                               std::string_view second, std::string_view third);

// Makes sure every component of the absolute `path` is a real directory
// (never a link), creating the missing ones with mode 0700; existing ones
// keep their permissions.
[[nodiscard]] std::expected<void, std::string> ensure_private_artifact_dir(std::string_view path);

// 1 to 4096 bytes; no NUL, '#', '?' or backslash; no empty, "." or ".." segment.
[[nodiscard]] bool is_valid_build_path(std::string_view path);

// SHA-256 over (length, path, length, content) of every entry in path order,
// lengths as unsigned 64-bit big-endian; 64 lower-case hex digits.
[[nodiscard]] std::string file_map_sha256(const WebAppFiles& files);

// Writes every file of the map below `dir` as a new file (mode 0600), each
// flushed, then flushes every directory bottom-up. Nothing is overwritten.
[[nodiscard]] std::expected<void, std::string> stage_file_map(const std::filesystem::path& dir,
                                                              const WebAppFiles& files);

// Flushes `dir` and every directory below it, children before parents.
[[nodiscard]] std::expected<void, std::string> sync_staged_directories(const std::filesystem::path& dir);

// The output prefix of a generation's assets: "__web_app/<generation>/assets/".
[[nodiscard]] std::string versioned_asset_prefix(std::string_view generation);

// Whether an output path collides with what the host serves itself.
[[nodiscard]] bool is_reserved_host_path(std::string_view path, std::string_view generation);

// The admission checks of a build output before it is staged.
[[nodiscard]] std::expected<void, std::string> check_build_output(const WebAppFiles& output,
                                                                  std::string_view generation);

// Publishes `ready` as module_build_dir/<generation> (never replacing an
// existing one) and points active.json at it by one rename.
[[nodiscard]] std::expected<void, std::string> activate_generation(const std::filesystem::path& module_build_dir,
                                                                   const std::filesystem::path& ready,
                                                                   std::string_view generation);

}  // namespace kavro::module_web_app
