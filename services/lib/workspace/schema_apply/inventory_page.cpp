/*
 * Turns two observations into one JSON answer that holds a slice of the second one. The
 * fingerprint checks come first, so an offset is only applied to the list it was issued for. The
 * slice then starts at the requested length and is rebuilt with one item fewer until the
 * serialised answer fits. The bounds and limits travel with the first page or on request, while
 * their hash goes out with every page.
 */
#include "schema_apply/inventory_page.hpp"

#include <limits>
#include <vector>

#include "crypto/sha256.hpp"
#include "json/writer.hpp"
#include "schema_apply/detail/json_build.hpp"
#include "schema_apply/inventory_sources.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace {

using detail::member;

// Builds the number from its decimal digits, so a large 64-bit value isn't rounded through a
// double here.
json::Value integer(std::uint64_t n) { return json::Value::number(std::to_string(n)); }

// These notes are part of the configuration, so editing one changes configuration_revision and
// uses up space on the pages that carry them.
constexpr std::string_view kLimitNotes[] = {
    "Observed twice without locking. A later edit or apply can change this result; fingerprint is not an approval or "
    "an atomic apply promise.",
    "Default ./database layout only. Alternate discovered configuration, dotenv or folder resolution is refused.",
    "Hashes are pre-template source bytes. Arbitrary setup/seed row effects, runtime substitutions, static guards and "
    "later native execution success are not forecast.",
    "The module icon completion receipt kavro/module-icon-file-v1/099_module_icon_file.surql is listed and is not a "
    "seed-file replay. A missing ./database/seed file hash stays new. Any other non-default seed key stays "
    "inconclusive.",
    "Ordinary apply runs setup on its dry-run and sync, seeds after sync, and built-in retirements before dry-run. "
    "Those operations are not run by inventory.",
    "Direct MCP JSON is bounded; a smaller configured bot turn result budget can still truncate its context copy. "
    "Existing MCP admission/audit records still follow the normal dispatcher; inventory does not mutate target "
    "schema, application rows, private tracking, source files or Git.",
};

}  // namespace

// Depends on constants alone, which is what makes its hash usable as a revision.
json::Value inventory_configuration() {
  std::vector<json::Value> notes;
  for (const auto note : kLimitNotes) notes.push_back(json::Value::string(std::string(note)));
  return json::Value::object(
      {member("bounds", json::Value::object({member("max_items", integer(kInventoryMaxItems)),
                                             member("max_file_bytes", integer(kInventoryMaxFileBytes)),
                                             member("max_source_bytes", integer(kInventoryMaxSourceBytes)),
                                             member("max_page", integer(kInventoryMaxPage)),
                                             member("max_response_chars", integer(kInventoryMaxResponseChars)),
                                             member("max_source_depth", integer(kInventoryMaxDepth)),
                                             member("max_source_entries", integer(kInventoryMaxEntries))})),
       member("limits", json::Value::array(std::move(notes)))});
}

std::expected<json::Value, error::LibError> inventory_page(InventoryObservation first, InventoryObservation second,
                                                           const InventoryPageRequest& request,
                                                           std::size_t page_limit) {
  // Equal fingerprints are the proof that nothing observed changed between the two runs. From here
  // on only the second observation is used.
  if (first.fingerprint != second.fingerprint) {
    return std::unexpected(
        inventory_inconclusive("source or authoritative metadata changed during inventory; start again"));
  }
  // The fingerprint comes from an earlier page. If it no longer matches, the item order may have
  // shifted, and continuing at the offset could skip or repeat items.
  if (request.fingerprint && *request.fingerprint != second.fingerprint) {
    return std::unexpected(inventory_inconclusive("preceding fingerprint changed; start again at offset 0"));
  }
  const std::uint64_t total = second.items.size();
  // An offset equal to total is accepted and gives an empty page marked complete. Anything larger
  // would put the iterators below past the end.
  if (request.offset > total) return std::unexpected(inventory_inconclusive("offset exceeds this inventory"));
  const json::Value configuration = inventory_configuration();
  // Sent even when bounds and limits are left out, so a client can tell whether the copy it got
  // with the first page still applies.
  const std::string revision = crypto::sha256_hex(json::write_sorted(configuration));
  const bool with_configuration = request.offset == 0 || request.include_configuration;
  // Saturates instead of wrapping, since a wrapped sum could land below the offset. With offset
  // 64, page_limit 64 and 100 items the sum is 128, and the next line cuts it to 100.
  const std::uint64_t limit_end = page_limit > std::numeric_limits<std::uint64_t>::max() - request.offset
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : request.offset + page_limit;
  std::uint64_t end = std::min(total, limit_end);
  for (;;) {
    // Items are copied rather than moved because a page that turns out too long is built again
    // from the same list.
    std::vector<json::Value> page(second.items.begin() + static_cast<std::ptrdiff_t>(request.offset),
                                  second.items.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<json::Member> members{
        member("inventory", json::Value::boolean(true)),
        member("applied", json::Value::boolean(false)),
        member("target", second.target),
        member("fingerprint", json::Value::string(second.fingerprint)),
        member("offset", integer(request.offset)),
        member("total", integer(total)),
        member("next_offset", end < total ? integer(end) : json::Value()),
        member("complete", json::Value::boolean(end == total)),
        member("items", json::Value::array(std::move(page))),
        member("configuration_revision", json::Value::string(revision)),
    };
    if (with_configuration) {
      members.push_back(member("bounds", *configuration.find("bounds")));
      members.push_back(member("limits", *configuration.find("limits")));
    }
    json::Value answer = json::Value::object(std::move(members));
    // The whole answer is measured, in code points and not bytes. A page that carries bounds and
    // limits therefore has room for fewer items.
    if (text::code_point_count(json::write_sorted(answer)) <= kInventoryMaxResponseChars) return answer;
    // With one item left there is nothing more to drop, so the request fails instead of returning
    // a page that makes no progress.
    if (end <= request.offset + 1) {
      return std::unexpected(
          inventory_inconclusive("one item exceeds the 7000-character response bound; no partial item returned"));
    }
    // next_offset and complete are worked out again on the next pass. If a page of 64 from offset
    // 0 shrinks to 60, next_offset becomes 60 and the dropped items open the following page.
    --end;
  }
}

}  // namespace kavro::schema_apply
