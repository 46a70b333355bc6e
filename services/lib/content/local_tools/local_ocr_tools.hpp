#pragma once
// The programs and the model the local OCR needs, found from the
// environment with fixed defaults and checked at every load (nothing is
// cached, so a changed setting or a replaced model counts at once).

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ai/provider/ai_error.hpp"

namespace kavro::local_tools {

// SHA-256 of the one English model file the deployment supports (Debian's
// tesseract-ocr-eng 1:4.1.0-2 eng.traineddata); conversion settings carry
// the same value in their fingerprint.
inline constexpr std::string_view kEngTraineddataSha256 =
    "7d4322bd2a7749724879683fc3912cb542f19906c83bcc1a52132556427170b2";

// The model directories tried after TESSDATA_PREFIX.
inline constexpr std::string_view kTessdataDirs[] = {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tessdata"};

// Every path canonical and absolute.
struct LocalOcrTools {
  std::filesystem::path bwrap;
  std::filesystem::path tesseract;
  std::filesystem::path tessdata;  // holds the verified eng.traineddata
  std::optional<std::filesystem::path> ocr_library_dir;
  std::optional<std::filesystem::path> pdfinfo;
  std::optional<std::filesystem::path> pdftotext;
  std::optional<std::filesystem::path> pdftoppm;
};

// The launcher (BWRAP_BINARY or PATH) at or above the version floor;
// TESSERACT_BINARY or /usr/bin/tesseract; the first model directory of
// TESSDATA_PREFIX and the fixed ones whose eng.traineddata has the built-in
// digest (an unreadable model ends the search); OCR_LIBRARY_DIR when set and
// not empty; the poppler programs from PDFINFO_BINARY, PDFTOTEXT_BINARY and
// PDFTOPPM_BINARY or /usr/bin, absent when unusable. Any failure of the
// required ones is "local_ocr_unavailable".
[[nodiscard]] std::expected<LocalOcrTools, ai::provider::AiError> load_local_ocr_tools();

// The variable's value when set (no fall-back to the default then), else
// the default, as a trusted tool file; nothing when that fails.
[[nodiscard]] std::optional<std::filesystem::path> optional_tool_from_env(const char* name,
                                                                          std::string_view default_path);

}  // namespace kavro::local_tools
