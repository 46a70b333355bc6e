#pragma once
// Compiling the screens of installed packs into a build's source: each pack's
// screens folder is copied under src/packs/<bound prefix>, every page
// registration in it is rewritten into one canonical call that carries the
// id, label, visibility and audience the pack declares, and three generated
// modules tie them in (the index src/packs.ts and the data path the screens
// use). The pack folders and the module's own source are never written.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_fd.hpp"
#include "module_web_app/web_app_files.hpp"
#include "pack/install_record.hpp"

namespace kavro::module_web_app {

inline constexpr std::size_t kMaxPackScreenFiles = 4096;
inline constexpr std::uint64_t kMaxPackScreenBytes = 33554432;

// "build_web_app: <reason>. The previous build stays in place."
[[nodiscard]] std::string stays_in_place_error(std::string_view reason);

// The screens of every installed pack compiled into `files`, or the whole
// refusal message of the build. Without packs with screens `files` stays as
// it was. Blocking file I/O.
[[nodiscard]] std::expected<void, std::string> apply_pack_screens(const std::filesystem::path& module_root,
                                                                  WebAppFiles& files);

// The same over a snapshot already taken.
[[nodiscard]] std::expected<void, std::string> apply_pack_screens(const std::filesystem::path& module_root,
                                                                  const std::vector<pack::InstallRecord>& packs,
                                                                  WebAppFiles& files);

// The notice for a page src/fork.ts registers outside a pack.
[[nodiscard]] std::optional<std::string> fork_page_notice(const WebAppFiles& files);

// Every file below the open screens folder (node_modules and .git left
// out), keyed by its path with slashes; refusals name the pack's `id`.
[[nodiscard]] std::expected<WebAppFiles, std::string> collect_pack_screen_files(std::string_view id,
                                                                                const fs::DirFd& screens);

// Each registerView call of the pack's code files matched to a declared
// view and replaced by its canonical text.
[[nodiscard]] std::expected<void, std::string> rewrite_pack_view_registrations(const pack::InstallRecord& pack,
                                                                               WebAppFiles& files);

[[nodiscard]] std::string render_packs_index(const std::vector<std::string>& bound_prefixes);
[[nodiscard]] std::string_view pack_data_source();
[[nodiscard]] std::string_view pack_query_host_source();

// A script string literal in double quotes.
[[nodiscard]] std::string quote_script_string(std::string_view text);

}  // namespace kavro::module_web_app
