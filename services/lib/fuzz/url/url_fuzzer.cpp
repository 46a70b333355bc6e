// The URL reader and the form-urlencoded reader, which every address a
// client or a setting names and every form or query string goes through.
// A parsed URL's serialisation parses to itself (the parser and the writer
// agree, so a checked address is the one used), its origin and request
// target come from its parts; the form reader never fails, and what it read,
// written back, reads the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace {

using kavro::fuzz::require;

void url_round_trip(std::string_view text) {
  const auto parsed = kavro::url::parse(text);
  if (!parsed) return;
  const std::string href = parsed->href();
  const auto again = kavro::url::parse(href);
  require(again.has_value(), "a serialised URL parses");
  require(again->href() == href, "a serialised URL is a fixed point");
  require(again->scheme == parsed->scheme && again->port == parsed->port, "scheme and port survive");
  require(again->host.has_value() == parsed->host.has_value(), "a host survives");
  if (parsed->host) require(again->host->text == parsed->host->text, "the host text survives");
  require(again->origin() == parsed->origin(), "the origin survives");
  if (parsed->special()) {
    require(parsed->host.has_value(), "a special URL has a host");
    // What goes on an HTTP request line; an opaque path keeps its spaces.
    const std::string target = parsed->request_target();
    require(target.find_first_of(" \r\n\t") == std::string::npos, "a request target holds no white space");
  }
}

void host_round_trip(std::string_view text, bool opaque) {
  const auto host = kavro::url::parse_host(text, opaque);
  if (!host) return;
  const auto again = kavro::url::parse_host(host->text, opaque);
  require(again.has_value() && again->text == host->text, "a serialised host is a fixed point");
  require(again->kind == host->kind, "a host keeps its kind");
}

void form_round_trip(std::string_view text) {
  const auto pairs = kavro::url::parse_form_urlencoded(text);
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(pairs.size());
  for (const auto& [name, value] : pairs) views.emplace_back(name, value);
  const std::string written = kavro::url::serialize_form_urlencoded(views);
  require(kavro::url::parse_form_urlencoded(written) == pairs, "written pairs read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const bool opaque = (input.byte() & 1) != 0;
  const auto text = input.rest();
  url_round_trip(text);
  host_round_trip(text, opaque);
  form_round_trip(text);
  return 0;
}
