/*
 * Cuts the stream into lines, gathers data fields in one buffer, and lets a blank line turn that
 * buffer into an entry.
 */
#include "mcp/sse.hpp"

namespace kavro::mcp {

std::vector<std::string> sse_data(std::string_view stream) {
  std::vector<std::string> out;
  std::string data;
  // Kept apart from data.empty() so that an event with a bare "data:" line still yields an entry,
  // an empty string.
  bool has_data = false;
  while (!stream.empty()) {
    auto eol = stream.find_first_of("\r\n");
    if (eol == std::string_view::npos) break;  // an unfinished line
    std::string_view line = stream.substr(0, eol);
    std::size_t skip = 1;
    // CR LF is one line end; taken as two, it would add a blank line and end the event early.
    if (stream[eol] == '\r' && eol + 1 < stream.size() && stream[eol + 1] == '\n') skip = 2;
    stream.remove_prefix(eol + skip);
    if (line.empty()) {
      if (has_data) out.push_back(std::move(data));
      data.clear();
      has_data = false;
      continue;
    }
    if (line.front() == ':') continue;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    }
  }
  return out;
}

}  // namespace kavro::mcp
