#pragma once
// The packs index every module receives when it is set up: the folders
// `system` and `system/packs` and the fixed `system/packs/README.md` that
// points people at the pack operations card and the web app procedure.
// Written once and never rewritten; nothing that exists is replaced.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::pack {

// The 285 bytes of system/packs/README.md.
[[nodiscard]] std::string_view packs_readme_text();

struct PacksReadmeError {
  enum class Kind {
    kIo,       // an operating-system error; `text` is its text
    kRefused,  // something of the wrong kind stands in the way; `text` says what
  };
  Kind kind = Kind::kIo;
  std::string text;

  // What callers show: "module root: {}" for kIo, the refusal text itself.
  [[nodiscard]] std::string caller_text() const;
};

// Creates `system` and `system/packs` below `module_root` when missing (one
// level each, mode 0777 narrowed by the umask) and publishes the README
// when no entry has its name. Refusals, after which nothing more is
// created: "<root>/system must be a plain directory; left unchanged" (also
// for system/packs; a link to a directory is refused too) and
// "<root>/system/packs/README.md must be a plain file; left unchanged". An
// existing regular README is left as it is, whatever it holds. No link is
// followed anywhere, the module root's own path included.
[[nodiscard]] std::expected<void, PacksReadmeError> ensure_packs_readme(const std::filesystem::path& module_root);

}  // namespace kavro::pack
