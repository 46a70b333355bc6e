#pragma once
// PDFs written by the tests: one page per text, each line in large
// Helvetica, so both pdftotext and tesseract (on pdftoppm's rendering) read
// them back.

#include <string>
#include <vector>

#include "file_helpers.hpp"
#include "proc/process_runner.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

// A PDF of `objects` (numbered from 1; the first is the catalogue) with
// its cross-reference table.
inline std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const auto xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    std::string digits = std::to_string(offset);
    pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

inline std::string sample_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;
  const std::size_t page_count = pages.size();
  std::string kids;
  for (std::size_t i = 0; i < page_count; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < page_count; ++i) {
    std::string content = "BT /F1 28 Tf 40 700 Td 36 TL\n";
    for (const auto& line : pages[i]) content += "(" + line + ") Tj T*\n";
    content += "ET\n";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  return pdf_of_objects(objects);
}

// A scan: each page only an image (8-bit grey, uncompressed) with no text
// layer; `pages` are binary PGM files.
inline std::string scanned_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // "P5\n<width> <height>\n255\n" and the pixels.
    const auto& pgm = pages[i];
    std::size_t at = 3;
    const auto width = std::stoul(pgm.substr(at));
    at = pgm.find(' ', at) + 1;
    const auto height = std::stoul(pgm.substr(at));
    at = pgm.find('\n', pgm.find('\n', at) + 1) + 1;
    const std::string pixels = pgm.substr(at);
    const std::string content = "q 612 0 0 792 0 0 cm /Im Do Q\n";
    const auto first = 3 + 3 * i;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im " +
                      std::to_string(first + 2) + " 0 R >> >> /Contents " + std::to_string(first + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                      std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                      std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
  }
  return pdf_of_objects(objects);
}

// pdftoppm's rendering of page `page` of `pdf` at 100 dpi: "-gray" gives a
// PGM, "-png" a PNG, "-jpeg" a JPEG; empty when pdftoppm fails.
inline std::string rendered_pdf_page(const std::string& pdf, int page, const std::string& kind) {
  TempDir dir;
  write_file(dir.path() / "in.pdf", pdf);
  proc::Command c;
  c.program = "/usr/bin/pdftoppm";
  const auto n = std::to_string(page);
  c.args = {"-f",
            n,
            "-l",
            n,
            "-r",
            "100",
            kind,
            "-singlefile",
            (dir.path() / "in.pdf").string(),
            (dir.path() / "p").string()};
  auto out = proc::run(c);
  if (!out || !out->success()) return {};
  const auto extension = kind == "-gray" ? ".pgm" : kind == "-jpeg" ? ".jpg" : ".png";
  return read_file(dir.path() / ("p" + std::string(extension)));
}

}  // namespace kavro::test
