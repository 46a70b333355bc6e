/*
 * Moves build files from the sandbox to the host as JSON with base64 contents, and shortens the
 * diagnostics of a failed build. The collector script walks /output and writes the frame to
 * standard output; decode_output_frame parses it on the host and checks paths, count and sizes
 * again instead of relying on the script. The script, frame_limit and the decoder take the same
 * two limits and need the same values, or one side refuses what another allows.
 */
#include "module_web_app/output_frame.hpp"

#include <algorithm>
#include <vector>

#include "codec/base64.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "text/plain_segments.hpp"
#include "text/split.hpp"
#include "text/utf8.hpp"

namespace kavro::module_web_app {
namespace {

// The collector script checks the same two numbers in UTF-16 units, while these count bytes, so
// the host is stricter outside ASCII: a path of 400 three-byte characters passes there and is
// refused here at 1200 bytes.
constexpr std::size_t kMaxFramePathBytes = 1024;
constexpr std::size_t kMaxFrameSegmentBytes = 255;
constexpr std::size_t kMaxSummaryBytes = 8192;
constexpr std::uint64_t kMebibyte = 1048576;

// Read-only, without following a link, and checked against what was
// inspected, so nothing swapped in during the walk is collected.
constexpr std::string_view kCollectorScript = R"js('use strict';
const fs = require('fs');
const C = fs.constants;
const MAX_FILES = __OUTPUT_FILES__;
const MAX_BYTES = __OUTPUT_BYTES__;
const files = [];
let total = 0;
function fail(message) { throw new Error(message); }
function openDir(path) { return fs.openSync(path, C.O_RDONLY | C.O_DIRECTORY | C.O_NOFOLLOW); }
function collect(fd, prefix) {
  const here = '/proc/self/fd/' + fd;
  const names = fs.readdirSync(here).sort();
  for (const name of names) {
    if (name === '' || name === '.' || name === '..' || name.includes('\\') || name.length > 255) {
      fail('Invalid build output path');
    }
    const rel = prefix === '' ? name : prefix + '/' + name;
    if (rel.length > 1024) fail('Build output path too long');
    const full = here + '/' + name;
    const st = fs.lstatSync(full);
    if (st.isDirectory()) {
      const sub = openDir(full);
      try {
        const opened = fs.fstatSync(sub);
        if (opened.dev !== st.dev || opened.ino !== st.ino) fail('Build output directory changed');
        collect(sub, rel);
      } finally {
        fs.closeSync(sub);
      }
      continue;
    }
    if (!st.isFile() || st.nlink !== 1 || files.length >= MAX_FILES || st.size > MAX_BYTES - total) {
      fail('Build output exceeds regular-file limits');
    }
    const f = fs.openSync(full, C.O_RDONLY | C.O_NOFOLLOW);
    try {
      const opened = fs.fstatSync(f);
      if (!opened.isFile() || opened.dev !== st.dev || opened.ino !== st.ino || opened.size !== st.size) {
        fail('Build output changed while collecting');
      }
      const buf = Buffer.alloc(st.size);
      let off = 0;
      while (off < st.size) {
        const n = fs.readSync(f, buf, off, st.size - off, null);
        if (n === 0) fail('Build output was truncated');
        off += n;
      }
      if (fs.readSync(f, Buffer.alloc(1), 0, 1, null) !== 0) fail('Build output grew');
      total += st.size;
      files.push({ path: rel, data: buf.toString('base64') });
    } finally {
      fs.closeSync(f);
    }
  }
}
const root = openDir('/output');
try {
  collect(root, '');
} finally {
  fs.closeSync(root);
}
process.stdout.write(JSON.stringify({ files }));
)js";

void fill_placeholder(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A character below U+0020, or U+007F to U+009F, starting at `at`: its length, else 0.
std::size_t control_character_at(std::string_view text, std::size_t at) {
  // Where char is signed, bytes from 0x80 up would be negative and pass the test below as less
  // than 0x20.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool is_safe_frame_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxFramePathBytes || path.find('\\') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (control_character_at(path, i) != 0) return false;
  }
  for (auto part : text::split_at(path, '/')) {
    if (part.size() > kMaxFrameSegmentBytes) return false;
  }
  return text::has_plain_segments(path);
}

bool keeps_summary_line(std::string_view line) {
  // "error:" counts only at the start of the line, so an indented one is found only because the
  // caller trims first; the other three count anywhere.
  return line.find("error TS") != std::string_view::npos || line.starts_with("error:") ||
         line.find("Build failed") != std::string_view::npos || line.find("ERROR:") != std::string_view::npos;
}

}  // namespace

std::string output_collector_script(std::uint64_t max_files, std::uint64_t max_bytes) {
  std::string script(kCollectorScript);
  fill_placeholder(script, "__OUTPUT_FILES__", std::to_string(max_files));
  fill_placeholder(script, "__OUTPUT_BYTES__", std::to_string(max_bytes));
  return script;
}

std::uint64_t frame_limit(std::uint64_t max_files, std::uint64_t max_bytes) {
  if (max_files == 0) return 0;
  std::uint64_t encoded = 0;
  if (max_bytes != 0) {
    // A one-byte file still takes a whole group of four base64 characters, so many small files
    // give the longest text. `k` files get one byte each and the rest is added in threes. For 4
    // files and 10 bytes, k is 4, t is 0 and the result is 4 * (4 + 6 / 3) = 24, against 16 for a
    // single file.
    std::uint64_t k = std::min(max_files, max_bytes);
    std::uint64_t t = (max_bytes - k) % 3;
    // With one file and 3 bytes, k is 1 and t is 2; k drops to 0, t becomes 0 and the result is 4
    // * (3 / 3) = 4.
    if (t > k) {
      --k;
      t = (max_bytes - k) % 3;
    }
    encoded = 4 * (k + (max_bytes - k - t) / 3);
  }
  return 12 + 2064 * max_files + encoded;
}

std::expected<WebAppFiles, std::string> decode_output_frame(std::string_view frame, std::uint64_t max_files,
                                                            std::uint64_t max_bytes) {
  const auto invalid = [] { return std::unexpected(std::string("Invalid Web App output frame")); };
  auto value = json::read(frame);
  if (!value || !value->is_object()) return invalid();
  auto top = json::match_record(*value, json::RecordShape{.expecting = "struct OutputFrame", .fields = {{"files"}}});
  if (!top) return invalid();
  auto list = json::get_array(*(*top)[0]);
  if (!list) return invalid();
  // Points into `value`, which must outlive the loop below. The shape of every entry is checked
  // before any data is decoded.
  std::vector<std::pair<const std::string*, const std::string*>> entries;
  for (const json::Value& item : **list) {
    if (!item.is_object()) return invalid();
    auto fields =
        json::match_record(item, json::RecordShape{.expecting = "struct OutputFile", .fields = {{"path"}, {"data"}}});
    if (!fields || !(*fields)[0]->is_string() || !(*fields)[1]->is_string()) return invalid();
    entries.emplace_back(&(*fields)[0]->as_string(), &(*fields)[1]->as_string());
  }
  if (entries.empty() || entries.size() > max_files) {
    return std::unexpected(std::string("Web App output file count is outside its limit"));
  }
  WebAppFiles files;
  std::uint64_t total = 0;
  for (const auto& [path, data] : entries) {
    if (!is_safe_frame_path(*path) || files.contains(*path)) {
      return std::unexpected(std::string("Unsafe or duplicate Web App output path"));
    }
    auto bytes = codec::base64_decode(*data);
    if (!bytes) return std::unexpected(std::string("Invalid Web App output bytes"));
    // Compares by subtraction, since the sum itself could wrap around and slip under the limit.
    if (bytes->size() > UINT64_MAX - total) return std::unexpected(std::string("Web App output size overflow"));
    total += bytes->size();
    if (total > max_bytes) {
      return std::unexpected(max_bytes % kMebibyte == 0
                                 ? "Web App outputs exceed " + std::to_string(max_bytes / kMebibyte) + " MiB"
                                 : "Web App outputs exceed " + std::to_string(max_bytes) + " bytes");
    }
    files.emplace(*path, std::move(*bytes));
  }
  for (const auto& entry : files) {
    std::string_view parent = entry.first;
    // Climbs through the parents: "a/b/c" looks up "a/b", then "a". A file "a" beside "a/b/c"
    // could not be written to disk. Comparing neighbours in the map would not do, because "a-b"
    // sorts between "a" and "a/b".
    for (auto slash = parent.rfind('/'); slash != std::string_view::npos; slash = parent.rfind('/')) {
      parent = parent.substr(0, slash);
      if (files.contains(std::string(parent))) {
        return std::unexpected(std::string("Web App output file/directory collision"));
      }
    }
  }
  return files;
}

std::string summarize_build_failure(std::string_view header, std::string_view diagnostics) {
  const std::string text = text::to_utf8_lossy(std::string(diagnostics));
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // `start` may equal the size after a final newline; that gives one empty line, which is skipped,
  // and the loop ends.
  while (start <= text.size()) {
    const auto newline = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, newline == std::string::npos ? std::string_view::npos : newline - start);
    if (newline != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (!line.empty() && keeps_summary_line(line)) kept.push_back(line);
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
  std::string raw(header);
  raw += '\n';
  // The error lines go in front, although they appear again in the full text, because the cut at
  // the end of this function removes the tail.
  if (!kept.empty()) {
    for (auto line : kept) {
      raw += line;
      raw += '\n';
    }
    raw += "---\n";
  }
  raw += text;
  raw += '\n';
  std::string clean;
  clean.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t control = control_character_at(raw, i);
    // Works on the joined text, so the header is cleaned too. An escape character goes but the
    // "[31m" after it stays, and carriage returns are dropped.
    if (control != 0 && raw[i] != '\t' && raw[i] != '\n') {
      i += control;
      continue;
    }
    clean += raw[i];
    ++i;
  }
  return std::string(text::cut_at_char_boundary(clean, kMaxSummaryBytes));
}

}  // namespace kavro::module_web_app
