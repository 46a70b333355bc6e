/*
 * Decides whether a conversion operation applies to a file: the operation's name selects a fixed
 * list of extensions, and the path's lower-cased extension is looked up in it.
 */
#include "conversion/conversion_operation.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

namespace kavro::conversion {
namespace {

// Entries are lower case and without a dot, because the lookup compares them exactly with the
// lowered extension.
constexpr std::array<std::string_view, 4> kOcr = {"pdf", "png", "jpg", "jpeg"};
constexpr std::array<std::string_view, 1> kPdfText = {"pdf"};
constexpr std::array<std::string_view, 3> kDescribe = {"png", "jpg", "jpeg"};
constexpr std::array<std::string_view, 1> kTranscribe = {"wav"};

std::span<const std::string_view> extensions_of(std::string_view operation) {
  if (operation == "ocr" || operation == "local_ocr") return kOcr;
  if (operation == "pdf_text") return kPdfText;
  if (operation == "describe") return kDescribe;
  if (operation == "transcribe") return kTranscribe;
  // An empty list makes the lookup fail, which is how an unknown operation comes out as false.
  return {};
}

}  // namespace

bool parse_conversion_operation(std::string_view path, std::string_view operation) {
  const auto dot = path.rfind('.');
  // "scan.PDF" yields "pdf", "report." yields nothing, and a bare "pdf" counts as its own
  // extension.
  std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (extension.empty()) return false;
  const auto listed = extensions_of(operation);
  return std::find(listed.begin(), listed.end(), extension) != listed.end();
}

std::string_view canonical_status_text(CanonicalStatus status) {
  switch (status) {
    case CanonicalStatus::kCommitted:
      return "committed";
  }
  return "committed";
}

}  // namespace kavro::conversion
