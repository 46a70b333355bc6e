#pragma once
// The statements of a reconciliation pass: the repair request, the acknowledged
// tree, the two observations of the projection and the write that applies one
// batch of a membership of files.

#include <string_view>

namespace kavro::module_repo {

inline constexpr std::string_view kRepairRequestStatement =
    "RETURN (SELECT requested_at, repair FROM ONLY repo_reconciliation_request:membership) ?? {}; ";
inline constexpr std::string_view kPriorTreeStatement =
    "RETURN (SELECT VALUE git_tree FROM repo_reconciliation:membership)[0] ?? NULL;";
inline constexpr std::string_view kRequestRepairStatement =
    "UPSERT repo_reconciliation_request:membership SET repair = true RETURN NONE;";
// The notes a write leaves of the rows it wrote (fn::note_pass_row).
inline constexpr std::string_view kClearPassNotesStatement = "DELETE repo_pass_node RETURN NONE;";
inline constexpr std::string_view kMissingBodyStatement =
    "SELECT VALUE fn::grant_path(dir,name,file_type) FROM repo_node_body WHERE body = NONE;";

// The acknowledged tree and every projected row, ordered by id.
extern const std::string_view kFullObserveStatement;
// The acknowledged tree and the rows at the path keys bound as `paths`.
extern const std::string_view kIncrementalObserveStatement;
// Bindings: files, observed (the tree and the rows the batch may write or
// delete: at the paths of `files`, the deleted ids and the moved ones), tree,
// moves (the rows this batch moves), respell (the moves whose referrers this
// batch re-spells; optional), deleted, repair_requested_at, links (the
// symbolic links the capture met) and link_roots (where that list is
// complete; null for the whole tree), convert (the paths to note for
// conversion) and last (the batch that records the links, acknowledges the
// tree and clears the repair request).
// `files` carry the captured text as `body` where a body is projected.
// Answers {settled: true, rewrites: [{path, sha256, text}]} once the batch is
// written: the notes whose link text a move rewrote, with the digest the
// file must still have on disk for the new text to replace it; or
// {settled: false, changed: 'projection'}, with nothing written, when the
// observed rows or the acknowledged tree changed since they were observed.
extern const std::string_view kMembershipStatement;

}  // namespace kavro::module_repo
