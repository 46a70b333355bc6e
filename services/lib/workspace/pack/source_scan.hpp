#pragma once
// Plain text scanning of a pack's sources for what they reach: the hosts of
// the http and https URLs they mention and, in screens, the quoted API path
// literals they call. No language is parsed; the callers sort and dedupe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::pack {

// Appends the host (port kept, user information dropped) of every http or
// https URL in `text`, in its own letter case.
void extract_url_hosts(std::string_view text, std::vector<std::string>& hosts);

// Walks `folder` (links neither followed nor read) and scans each source file
// (.surql .tsx .jsx .mjs .md .ts .js, any case) for hosts and, with
// `collect_apis`, quoted API paths. Nothing when the folder is no directory;
// a listing or status failure is the system's text.
[[nodiscard]] std::optional<std::string> scan_pack_sources(const std::filesystem::path& folder,
                                                           std::vector<std::string>& hosts,
                                                           std::vector<std::string>& apis, bool collect_apis);

// The API path literals of one text (query and fragment cut off).
void collect_api_path_literals(std::string_view text, std::vector<std::string>& apis);

}  // namespace kavro::pack
