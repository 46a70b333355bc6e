#include "deployment/detail/stamp_file.hpp"

#include <cstddef>
#include <fstream>

namespace kavro::deployment::detail {
namespace {

// A stamp is a few short members; anything larger is not one.
constexpr std::size_t kStampLimit = 64 * 1024;

}  // namespace

std::optional<std::string> read_stamp_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte over the limit tells a file that is too large.
  std::string bytes(kStampLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kStampLimit) return std::nullopt;
  return bytes;
}

}  // namespace kavro::deployment::detail
