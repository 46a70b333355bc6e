#include "pack/detail/whole_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavro::pack::detail {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory opens as a stream on this platform; reading it must fail.
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string(std::strerror(EISDIR)));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno != 0 ? errno : EIO)));
  std::ostringstream sink;
  sink << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string(std::strerror(EIO)));
  return std::move(sink).str();
}

}  // namespace kavro::pack::detail
