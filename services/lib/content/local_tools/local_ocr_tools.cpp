/*
 * Gathers the paths the local OCR runs with, giving up at the first required piece that fails: the
 * launcher and its version, then tesseract, then a model directory whose file matches the built-in
 * digest. The library directory comes next and is required only when its variable holds a value.
 * The three poppler programs are looked up last and may stay empty without failing the load, so a
 * caller has to test them before use. Each failure carries the same unavailable code, whichever
 * step it came from.
 */
#include "local_tools/local_ocr_tools.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "config/unicode_env.hpp"
#include "crypto/sha256.hpp"
#include "local_tools/local_tool_error.hpp"
#include "local_tools/sandbox_launcher.hpp"
#include "module_web_app/sandbox.hpp"

namespace kavro::local_tools {
namespace {

std::unexpected<ai::provider::AiError> ocr_tools_unavailable() {
  return std::unexpected(local_tool_error(kLocalOcrUnavailable));
}

// The digest of a whole model file; nothing when it cannot be read.
std::optional<std::string> model_digest(const std::filesystem::path& file) {
  // A file that does not open leaves the string empty, so the open check below keeps it from being
  // hashed as an empty model.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) return std::nullopt;
  return crypto::sha256_hex(bytes);
}

// A missing or different model moves the search on, while one that cannot be read ends it. With
// TESSDATA_PREFIX=/opt/t holding another model, the digest differs and
// /usr/share/tesseract-ocr/5/tessdata is tried next.
std::expected<std::filesystem::path, ai::provider::AiError> verified_tessdata() {
  std::vector<std::string> candidates;
  if (auto prefix = config::unicode_env("TESSDATA_PREFIX")) candidates.emplace_back(*prefix);
  for (auto dir : kTessdataDirs) candidates.emplace_back(dir);
  for (const auto& dir : candidates) {
    if (dir.empty() || !dir.starts_with('/')) continue;
    const auto model = std::filesystem::path(dir) / "eng.traineddata";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model, ec)) continue;
    auto digest = model_digest(model);
    if (!digest) return ocr_tools_unavailable();
    if (*digest != kEngTraineddataSha256) continue;
    auto canonical = std::filesystem::canonical(dir, ec);
    if (ec) return ocr_tools_unavailable();
    return canonical;
  }
  return ocr_tools_unavailable();
}

}  // namespace

std::optional<std::filesystem::path> optional_tool_from_env(const char* name, std::string_view default_path) {
  const auto set = config::unicode_env(name);
  return trusted_tool_file(std::filesystem::path(set ? *set : default_path));
}

std::expected<LocalOcrTools, ai::provider::AiError> load_local_ocr_tools() {
  LocalOcrTools tools;
  auto launcher = find_bwrap_launcher();
  if (!launcher) return ocr_tools_unavailable();
  tools.bwrap = std::move(*launcher);
  if (!module_web_app::check_bubblewrap_version(tools.bwrap.string())) return ocr_tools_unavailable();

  const auto tesseract = config::unicode_env("TESSERACT_BINARY");
  auto trusted = trusted_tool_file(std::filesystem::path(tesseract ? *tesseract : "/usr/bin/tesseract"));
  if (!trusted) return ocr_tools_unavailable();
  tools.tesseract = std::move(*trusted);

  auto tessdata = verified_tessdata();
  if (!tessdata) return std::unexpected(std::move(tessdata.error()));
  tools.tessdata = std::move(*tessdata);

  // An empty value counts as unset, but a set one that is no usable directory fails the whole
  // load.
  if (auto lib = config::unicode_env("OCR_LIBRARY_DIR"); lib && !lib->empty()) {
    auto dir = trusted_tool_dir(std::filesystem::path(*lib));
    if (!dir) return ocr_tools_unavailable();
    tools.ocr_library_dir = std::move(*dir);
  }
  tools.pdfinfo = optional_tool_from_env("PDFINFO_BINARY", "/usr/bin/pdfinfo");
  tools.pdftotext = optional_tool_from_env("PDFTOTEXT_BINARY", "/usr/bin/pdftotext");
  tools.pdftoppm = optional_tool_from_env("PDFTOPPM_BINARY", "/usr/bin/pdftoppm");
  return tools;
}

}  // namespace kavro::local_tools
