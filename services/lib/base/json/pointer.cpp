/*
 * Walks a JSON Pointer token by token from the root, unescaping each one before the lookup. The
 * results point into the caller's tree and live no longer than it does; null means that nothing
 * matched or the pointer is malformed.
 */
#include "json/pointer.hpp"

#include <charconv>
#include <string>

namespace kavro::json {

const Value* at_pointer(const Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Value* at = &root;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
      } else if (i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        // Decoding in one pass matters: "~01" becomes "~1" and not "/".
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        return nullptr;
      }
    }
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      // Only plain decimal indices count: "0" and "10" pass, while "01", "-1" and "1x" find
      // nothing.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc{} || p != token.data() + token.size() || index >= at->items().size()) return nullptr;
      at = &at->items()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
    // A final slash still leaves one empty token to look up, so "/a/" asks for the member named ""
    // inside a.
    if (end == pointer.size()) return at;
    pos = end + 1;
  }
}

const std::string* string_at_pointer(const Value& root, std::string_view pointer) {
  const Value* v = at_pointer(root, pointer);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace kavro::json
