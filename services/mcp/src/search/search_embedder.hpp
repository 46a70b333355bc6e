#pragma once
// The embedding of a semantic search text, which the AI subsystem provides
// (the provider selected for File search). The search only asks for the
// vector; a failure's text is the search's failure, unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kavro::search {

class SearchEmbedder {
 public:
  virtual ~SearchEmbedder() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<double>, std::string>> embed_search_text(
      std::string text) const = 0;
};

// The failure of a semantic search on a service without an embedder.
inline constexpr std::string_view kNoSearchEmbedder =
    "search_files: semantic search is unavailable: no AI provider is selected for File search";

}  // namespace kavro::search
