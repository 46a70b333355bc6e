#pragma once
// The error of the module tree refresh: a context naming the step and the
// full path ("read /m/docs/a.md"), over the operating-system or parse error
// that made it fail. The refresh stops at the first one and undoes nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "fs/fs_error.hpp"

namespace kavro::module_refresh {

struct RefreshError {
  std::string context;  // "read /m/docs/a.md", or a whole message of its own
  std::string cause;    // the underlying error's text; empty when there is none

  // "<context>: <cause>", or the context alone.
  [[nodiscard]] std::string text() const;

  [[nodiscard]] static RefreshError plain(std::string message) { return RefreshError{std::move(message), {}}; }
  [[nodiscard]] static RefreshError over(std::string context, const fs::Error& error) {
    return RefreshError{std::move(context), error.text()};
  }
  // "<step> <path>" over the file layer's error.
  [[nodiscard]] static RefreshError at(std::string_view step, const std::filesystem::path& path,
                                       const fs::Error& error);
  // "<path> is a symbolic link; refusing to refresh through it"
  [[nodiscard]] static RefreshError symbolic_link(const std::filesystem::path& path);
};

}  // namespace kavro::module_refresh
