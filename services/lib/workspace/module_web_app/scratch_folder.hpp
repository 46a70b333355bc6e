#pragma once
// A private folder one package or pin step works in (a fetch, a resolution,
// a pinned checkout): made under a fresh random name, owner-only, and removed
// with everything in it when the step ends, however it ends.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavro::module_web_app {

class ScratchFolder {
 public:
  // `parent`/`prefix` followed by 6 random characters; nothing when no new
  // folder could be made there.
  [[nodiscard]] static std::optional<ScratchFolder> create(const std::filesystem::path& parent,
                                                           std::string_view prefix);
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kavro::module_web_app
