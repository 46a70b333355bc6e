#pragma once
// I/O failures as the guard shows them: the operating system's text with its
// error number ("No such file or directory (os error 2)"), or "stream did not
// contain valid UTF-8"; and the failure's kind name (NotFound, InvalidData …).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavro::schema_guard {

struct IoError {
  int os_error = 0;           // errno; 0 when invalid_utf8
  bool invalid_utf8 = false;  // the bytes were read but are not UTF-8

  [[nodiscard]] static IoError from(const std::error_code& ec) { return IoError{ec.value(), false}; }
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string_view kind_name() const;
};

// Reads a whole file as UTF-8 text (symbolic links followed).
[[nodiscard]] std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

// Reads a whole file as bytes (symbolic links followed).
[[nodiscard]] std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

}  // namespace kavro::schema_guard
