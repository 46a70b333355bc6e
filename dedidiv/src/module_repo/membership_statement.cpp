/*
 * Holds the SurrealQL of a reconciliation pass: one statement that writes a batch and two that
 * observe what the projection holds. Either observation gives the acknowledged tree and, per file,
 * id, path, digest, size, body length and conversion; the write rebuilds that shape for the
 * batch's rows and goes on only if it equals `$observed`. A field added, dropped or defaulted
 * differently in one of the three makes the comparison fail, so they must change together. Of the
 * write's bindings, `$last` defaults to true and `$respell` to no moves, while
 * `$described_file_types` has to exist as a database parameter.
 */
#include "module_repo/membership_statement.hpp"

namespace kavro::module_repo {

// One batch of a pass, one block and so one transaction: it refuses anyone
// but the module's projection writer, refuses when the rows it is about to
// write (the batch's observation) or the acknowledged tree no longer match
// what the pass observed, then applies the file entries, relinks the notes
// it wrote and the notes whose targets it made appear. A batch may carry
// some of the pass's moves (`moves`, with the files arriving where they
// go), deletions (`deleted`) and moves whose referrers' link text is to be
// re-spelled (`respell`, once every move of the pass has landed); the last
// batch acknowledges the captured tree, so a pass cut short between batches
// leaves the tree unacknowledged and the next pass finds the rows that
// landed unchanged, the moved ones where they went. Any THROW leaves the
// batch's rows as they were; a batch whose rows changed since they were
// observed writes nothing and answers {settled: false, changed:
// 'projection'}.
const std::string_view kMembershipStatement = R"surql(RETURN {
IF !fn::repo_projection_writer() { THROW 'exact DEDIDIV projection authority required'; };
// Live PARAM in this database. Occupied PARAM apply is Guard 4; do not
// DEFINE PARAM or restore a compile-time scanner from Dedidiv.
IF $described_file_types = NONE {
    THROW 'described_file_types PARAM required';
};
// One statement/transaction: refuse stale planning evidence before any write.
// Match OBSERVE's JSON-stable optional absence; every identity/path/hash/size
// value of the batch's rows still participates in the strict equality below.
LET $last = $last ?? true;
LET $respell = $respell ?? { dirs: [], files: [] };
LET $observed_ids = $observed.files.map(|$file| fn::record_from_text($file.id));
// The length and conversion live on the body row and are joined after the
// select: with ORDER BY this engine evaluates the fields again over the
// projected row, where `id` is already the text, and an id that is gone
// reads back as the text 'NONE'.
LET $current = {
    tree: (SELECT VALUE git_tree FROM repo_reconciliation:membership)[0] ?? NULL,
    files: (SELECT <string>id AS id, (dir + name + IF file_type = '' { '' } ELSE { '.' + file_type }) AS path,
            content_sha256 ?? NULL AS sha256, byte_size ?? NULL AS byte_size
            FROM $observed_ids ORDER BY id).map(|$file| object::extend($file, IF $file.id = 'NONE' { { body_len: NULL, conversion: NULL } } ELSE {
        (SELECT body_len ?? NULL AS body_len, conversion ?? NULL AS conversion FROM ONLY type::record('repo_node_body', record::id(fn::record_from_text($file.id))))
            ?? { body_len: NULL, conversion: NULL } }))
};
// Nothing is written yet: the batch answers that it did not settle, and why.
IF $current != $observed { RETURN { settled: false, changed: 'projection' }; };
// Resolve old/new name dependencies before deleting endpoints. Includes links
// that were previously unresolved or lost uniqueness after a target appears
// (a note of an earlier batch linking to one this batch makes). A key no
// note refers to affects no note: the references of all the keys are read
// at once, and only a name some note refers to is resolved before and after.
LET $observed_paths = object::from_entries($observed.files.map(|$file| [$file.path, true]));
LET $observed_at = object::from_entries($observed.files.map(|$file| [$file.path, $file.id]));
LET $changed_keys = array::concat(
    (SELECT dir, name, file_type FROM ($deleted ?? []).map(|$id| fn::record_from_text($id))),
    $files.filter(|$file| $observed_paths[fn::grant_path(fn::dir_key($file.dir), $file.name, $file.extension)] = NONE).map(|$file| {dir: fn::dir_key($file.dir), name: $file.name, file_type: $file.extension}),
    array::distinct(array::concat($moves.files, $respell.files)).map(|$move| {
        dir: string::slice($move.old_path, 0, string::len($move.old_path) - string::len($move.old_name) - IF $move.old_extension = '' { 0 } ELSE { string::len($move.old_extension) + 1 }),
        name: $move.old_name, file_type: $move.old_extension
    })
).map(|$key| object::extend($key, {
    path_key: 'path:' + fn::grant_path($key.dir, $key.name, $key.file_type),
    name_key: 'name:' + fn::grant_path('', $key.name, $key.file_type)
}));
LET $reference_keys = array::distinct(array::concat($changed_keys.map(|$key| $key.path_key), $changed_keys.map(|$key| $key.name_key)));
LET $referrers = IF array::len($reference_keys) = 0 { [] } ELSE {
    SELECT key, source FROM repo_link_reference WHERE key IN $reference_keys
};
LET $referred = array::distinct($referrers.map(|$ref| $ref.key));
LET $named_before = array::distinct($changed_keys.filter(|$key| $key.name_key INSIDE $referred)
    .map(|$key| { name: $key.name, file_type: $key.file_type, name_key: $key.name_key }))
    .map(|$key| object::extend($key, { target: fn::global_link_target($key.name, $key.file_type) }));
// The rows at the paths this batch writes, drawn before anything is written:
// this engine answers a row written earlier in the same transaction without
// its id, so the write names them itself (`known`, and passed to the link
// functions as $projection_write_ids). A path no row holds gets
// its id drawn here, in the engine's own form: never an id the application
// makes or derives from the path. A path a move of this batch leaves or
// reaches is looked up after the move instead, and noted
// (fn::note_pass_row) where the write changes its row.
LET $move_paths = array::concat($moves.files.map(|$move| $move.old_path),
    $moves.files.map(|$move| fn::grant_path(fn::dir_key($move.dir), $move.name, $move.extension)));
LET $move_dirs = array::concat($moves.dirs.map(|$move| fn::dir_key($move.old_path)), $moves.dirs.map(|$move| fn::dir_key($move.path)));
LET $entries = $files.map(|$file| {
    LET $dir = fn::dir_key($file.dir);
    LET $name = $file.name;
    LET $extension = $file.extension;
    LET $path = fn::grant_path($dir, $name, $extension);
    IF $path INSIDE $move_paths OR $move_dirs.any(|$moved| $moved != '' AND string::starts_with($dir, $moved)) {
        RETURN object::extend($file, { path: $path, known: NONE, fresh: false });
    };
    LET $held = IF $observed_at[$path] != NONE { fn::record_from_text($observed_at[$path]) } ELSE {
        (SELECT VALUE id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $extension LIMIT 1)[0]
    };
    RETURN object::extend($file, {
        path: $path,
        known: $held ?? type::record('repo_node', rand::id()),
        fresh: $held = NONE
    });
});
LET $projection_write_ids = object::from_entries($entries.filter(|$file| $file.known != NONE).map(|$file| [$file.path, $file.known]));
// Directory identity is the slash-terminated dir key. Git disk paths stay
// unterminated; fn::dir_key maps them. Read that prefix range, then update
// each record by id. A range UPDATE of repo_node aborts RocksDB 3.3.0 while
// rolling back, because the scan cursor is still open. File moves then set
// the exact (dir, name, file_type). The range is two comparisons, which the
// path index answers: `dir IN a..b` reads every row of the table, once a
// moved folder, and made the batch that carries the folder moves grow with
// the module.
FOR $move IN $moves.dirs {
    LET $old_dir = fn::dir_key($move.old_path);
    LET $new_dir = fn::dir_key($move.path);
    IF $old_dir = '' OR $new_dir = '' OR $old_dir = $new_dir { CONTINUE; };
    LET $end = string::slice($old_dir, 0, string::len($old_dir) - 1) + '0';
    LET $moved = SELECT VALUE id FROM repo_node WHERE dir >= $old_dir AND dir < $end;
    FOR $id IN $moved {
        UPDATE $id SET dir = $new_dir + string::slice(dir, string::len($old_dir)) RETURN NONE;
        fn::note_pass_row($id);
        fn::stale_moved_conversion($id);
    };
};
FOR $move IN $moves.files {
    IF $move.old_extension = 'md' AND $move.extension != 'md' {
        LET $id = fn::record_from_text($move.id);
        DELETE repo_link_reference WHERE source = $id RETURN NONE;
        fn::set_node_links($id, []);
    };
    UPDATE fn::record_from_text($move.id) SET dir = fn::dir_key($move.dir), name = $move.name, file_type = $move.extension RETURN NONE;
    fn::note_pass_row(fn::record_from_text($move.id));
    fn::stale_moved_conversion(fn::record_from_text($move.id));
    IF array::len(SELECT VALUE id FROM fn::record_from_text($move.id) WHERE dir = fn::dir_key($move.dir) AND name = $move.name AND file_type = $move.extension) != 1 {
        THROW 'file move did not retain its record';
    };
};
FOR $file IN $entries {
    // Scalar predicates let SurrealDB use repo_node_path_unique. Object-field
    // expressions in these predicates otherwise scan the whole corpus.
    LET $dir = fn::dir_key($file.dir);
    LET $name = $file.name;
    LET $extension = $file.extension;
    // Lexical body is UTF-8 detection ($file.text) minus live described-media
    // PARAM. Do not restore a compile-time scanner for that exclusion.
    LET $lexical = $file.text = true AND $file.extension NOTINSIDE $described_file_types;
    // Unchanged hash/size: do not re-read or rewrite. Backfill missing
    // searchable text when body is absent or body_len disagrees. Empty
    // properties are a valid result, not missing initialization;
    // frontmatter is re-derived from body only on that backfill.
    IF $file.unchanged = true {
        LET $found = (SELECT id, body_len FROM repo_node
            WHERE dir = $dir AND name = $name AND file_type = $extension LIMIT 1)[0];
        LET $row = IF $found = NONE { NONE } ELSE { object::extend($found, { id: $file.known ?? fn::answered_node_id($found, $file.path, $projection_write_ids) }) };
        LET $held = IF $row = NONE { NONE } ELSE {
            (SELECT body, properties FROM ONLY type::record('repo_node_body', record::id($row.id)))
        };
        IF $row != NONE AND $lexical AND $file.body != NONE
            AND ($held.body = NONE OR $row.body_len != $file.body_len)
        {
            LET $text = $file.body;
            IF crypto::sha256($text) != $file.sha256 { THROW 'a sent text lacks its captured digest'; };
            LET $blen = string::len($text);
            LET $fm = IF string::starts_with($text, "---\n") OR string::starts_with($text, "---\r\n") {
                fn::project_frontmatter($text, $file.extension) } ELSE { { properties: {}, summary: NONE } };
            LET $kept_summary = IF $file.extension = 'md' { NONE } ELSE { $held.properties.summary };
            UPDATE $row.id SET body_len = $blen RETURN NONE;
            IF $file.known = NONE { fn::note_pass_row($row.id); };
            fn::set_node_properties($row.id, fn::properties_keeping_generated_summary($fm.properties, $kept_summary));
            UPDATE type::record('repo_node_body', record::id($row.id)) SET body = $text, body_len = $blen RETURN NONE;
        };
        CONTINUE;
    };
    // The text is the watcher's, read against the captured digest without
    // following a link (from its store where the file changed since): the
    // bucket follows links and lower-cases keys. A
    // text the pass had no room for is missing here; a full pass right
    // after this one brings it.
    LET $text = IF $lexical { $file.body } ELSE { NONE };
    IF $text != NONE AND crypto::sha256($text) != $file.sha256 { THROW 'a sent text lacks its captured digest'; };
    LET $blen = IF $text = NONE { 0 } ELSE { string::len($text) };
    // A text that does not open with a fence has no frontmatter: the
    // function's own first test, made here without calling it, since every
    // call of a guarded function runs its permission check (per note, in a
    // pass of many).
    LET $fm = IF $text != NONE AND (string::starts_with($text, "---\n") OR string::starts_with($text, "---\r\n")) {
        fn::project_frontmatter($text, $file.extension) } ELSE { { properties: {}, summary: NONE } };
    // Exact bounded-descriptor bytes refresh searchable text and frontmatter.
    // Authored summary: in the file wins; generated fill happens later.
    // No Gemini required for body or special-key projection.
    IF $file.fresh {
        // The row under the id drawn for it, then the text on the body row
        // the projection event made: nothing read back by path, nothing
        // noted. A row that appeared at the path since the batch began is
        // refused by the unique path index, and the whole batch with it.
        LET $made = $file.known;
        CREATE $made
            SET dir = $dir, name = $file.name, file_type = $file.extension,
                content_sha256 = $file.sha256, byte_size = $file.byte_size,
                body_len = $blen, properties = $fm.properties
            RETURN NONE;
        UPDATE type::record('repo_node_body', record::id($made)) SET body = $text, properties.summary = $fm.properties.summary RETURN NONE;
        CONTINUE;
    };
    LET $made = type::record('repo_node', rand::id());
    LET $created = $file.known = NONE AND array::len(SELECT VALUE id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $extension LIMIT 1) = 0;
    IF $created {
        CREATE $made
            SET dir = $dir, name = $file.name, file_type = $file.extension,
                content_sha256 = $file.sha256, byte_size = $file.byte_size,
                body_len = $blen, properties = $fm.properties
            RETURN NONE;
        fn::note_pass_row($made);
    };
    IF array::len(SELECT VALUE id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $extension LIMIT 1) != 1 { THROW 'canonical file did not materialize'; };
    LET $row = (SELECT id, content_sha256, byte_size FROM repo_node
        WHERE dir = $dir AND name = $name AND file_type = $extension LIMIT 1)[0];
    LET $row_id = IF $created { $made } ELSE { $file.known ?? fn::answered_node_id($row, $file.path, $projection_write_ids) };
    // The length and abstract the pass compares are the body row's: a
    // conversion's length lives there only.
    LET $copy = type::record('repo_node_body', record::id($row_id));
    LET $held = (SELECT body_len, properties FROM ONLY $copy);
    IF $created {
        UPDATE $copy SET body = $text, properties.summary = $fm.properties.summary RETURN NONE;
    } ELSE IF $row.content_sha256 != $file.sha256 {
        UPDATE $row_id SET content_sha256 = $file.sha256, byte_size = $file.byte_size, body_len = $blen RETURN NONE;
        IF $file.known = NONE { fn::note_pass_row($row_id); };
        IF $lexical { fn::set_node_properties($row_id, $fm.properties); };
        UPDATE $copy SET body = $text, body_len = $blen, embedding_body = NONE,
            conversion = IF conversion != NONE { object::extend(conversion,{state:'stale'}) } ELSE { NONE }
        RETURN NONE;
    } ELSE IF $row.byte_size != $file.byte_size OR $held.body_len != $file.body_len {
        LET $kept_summary = IF $file.extension = 'md' { NONE } ELSE { $held.properties.summary };
        UPDATE $row_id SET byte_size = $file.byte_size, body_len = $blen RETURN NONE;
        IF $file.known = NONE { fn::note_pass_row($row_id); };
        IF $lexical { fn::set_node_properties($row_id, fn::properties_keeping_generated_summary($fm.properties, $kept_summary)); };
        UPDATE $copy SET body = $text, body_len = $blen RETURN NONE;
    };
};
LET $gone = ($deleted ?? []).map(|$id| fn::record_from_text($id));
FOR $id IN $gone {
    DELETE repo_link WHERE `in` = $id RETURN NONE;
    DELETE repo_link WHERE out = $id RETURN NONE;
    DELETE repo_link_reference WHERE source = $id RETURN NONE;
};
// No UPDATE of these rows before the DELETE: on engine 3.0.2 a row updated
// earlier in the same transaction reaches the DELETE event with $before
// NONE, and the event that keeps repo_node_body aborts the whole write.
DELETE $gone RETURN NONE;
// Engine 3.0.2 answers a SELECT over an array of ids with NONE for each id
// that does not exist, so only ids that came back count as survivors.
IF array::len((SELECT VALUE id FROM $gone).filter(|$id| $id != NONE)) != 0 { THROW 'absent canonical file membership did not prune'; };
// The referrers of a path the batch made, moved away or removed, and of a
// name whose unique target changed. A referrer this batch removed is left
// out by the relinking below.
LET $affected = array::distinct(array::concat(
    $referrers.filter(|$ref| string::starts_with($ref.key, 'path:')).map(|$ref| $ref.source),
    array::flatten($named_before.filter(|$key| $key.target != fn::global_link_target($key.name, $key.file_type, $projection_write_ids))
        .map(|$key| $referrers.filter(|$ref| $ref.key = $key.name_key).map(|$ref| $ref.source)))
));
// Git-judged moves rewrite referrer link text after captured bodies are
// projected, so capture cannot clobber the rewrite. Empty $moves (Git
// delete+add) is a no-op; identity was not preserved. The rewritten notes
// are handed back for the watcher to write to disk: only where the file
// still has the digest the projection held, and never through a link. The
// referrers come from the link references, and each is relinked as it is
// rewritten.
DELETE repo_note_rewrite RETURN NONE;
fn::rewrite_git_move_referrers(object::extend($respell, {incremental: true, known: $projection_write_ids}));
LET $rewrites = SELECT path, sha256, text FROM repo_note_rewrite ORDER BY path;
DELETE repo_note_rewrite RETURN NONE;
// A moved note whose own links the re-spelling rebased, moved by an earlier
// batch of the pass and so not among this batch's files: its edges follow
// the new text here.
LET $entry_paths = $entries.map(|$file| $file.path);
LET $rewritten_paths = $rewrites.map(|$rewrite| $rewrite.path);
FOR $move IN $respell.files {
    IF $move.extension != 'md' { CONTINUE; };
    LET $path = fn::grant_path(fn::dir_key($move.dir), $move.name, $move.extension);
    IF $path INSIDE $entry_paths OR $path NOTINSIDE $rewritten_paths { CONTINUE; };
    LET $id = fn::record_from_text($move.id);
    fn::sync_node_links($id, (SELECT VALUE body FROM ONLY type::record('repo_node_body', record::id($id))), fn::dir_key($move.dir), $projection_write_ids);
};
// Rebuild outgoing edges from projected bodies after rewrite. Capture-time
// text still spells the old path; resolving that after an id-preserving
// rename drops the edge. The graph is the body projection, rebuildable
// from disk, and uses post-rewrite names so moved endpoints still resolve.
// Only the notes the batch carries are relinked here (a full pass leaves
// unchanged notes out unless it repairs). A note made in this batch has no
// references or edges yet: without link text it has nothing to relink.
FOR $file IN $entries {
    IF $file.extension != 'md' { CONTINUE; };
    // Every link spelling holds one of these two pairs: a text with neither
    // has no link, found without calling the extraction.
    LET $linkable = string::contains($file.body ?? '', '[[') OR string::contains($file.body ?? '', '](');
    IF $file.fresh AND (!$linkable OR array::len(fn::extract_link_targets($file.body)) = 0) { CONTINUE; };
    LET $dir = fn::dir_key($file.dir);
    LET $name = $file.name;
    LET $extension = $file.extension;
    LET $id = $file.known ?? fn::answered_node_id((SELECT id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $extension LIMIT 1)[0],
        $file.path, $projection_write_ids);
    IF $id = NONE { CONTINUE; };
    fn::sync_node_links($id, (SELECT VALUE body FROM ONLY type::record('repo_node_body', record::id($id))), $dir, $projection_write_ids);
};
// The id is the one the link sources gave: a row a rewrite updated in this
// transaction reads back without it.
FOR $id IN $affected {
    LET $row = (SELECT dir, file_type FROM $id)[0];
    IF $row != NONE AND $row.file_type = 'md' {
        LET $copy = type::record('repo_node_body', record::id($id));
        fn::sync_node_links($id, (SELECT VALUE body FROM ONLY $copy), $row.dir, $projection_write_ids);
    };
};
// Conversions are noted in the same transaction as the files they are of,
// so a connection lost after the commit cannot lose them.
FOR $path IN ($convert ?? []) { fn::note_indexed_conversion($path); };
IF $last {
    // The bucket follows symbolic links, so the bucket functions refuse keys
    // under a recorded one: record what the capture met and forget links that
    // are gone from where the capture looked.
    LET $links = $links ?? [];
    IF $link_roots = NONE OR $link_roots = NULL {
        DELETE repo_tree_link WHERE path NOTINSIDE $links RETURN NONE;
    } ELSE {
        FOR $root IN $link_roots {
            DELETE repo_tree_link WHERE (path = $root OR string::starts_with(path, $root + '/')) AND path NOTINSIDE $links RETURN NONE;
        };
    };
    FOR $path IN $links {
        IF array::len(SELECT VALUE id FROM repo_tree_link WHERE path = $path LIMIT 1) = 0 {
            CREATE repo_tree_link SET path = $path RETURN NONE;
        };
    };
    // Emit even on an unchanged pass so a Files subscriber which joined during an
    // older transaction can obtain one fenced initial snapshot. No per-file churn.
    UPSERT repo_reconciliation:membership SET completed_at = time::now(), git_tree = $tree RETURN NONE;
    IF (SELECT VALUE git_tree FROM repo_reconciliation:membership)[0] != $tree { THROW 'Git tree acknowledgement did not settle'; };
    IF $repair_requested_at != NONE AND $repair_requested_at != NULL {
        UPDATE repo_reconciliation_request:membership SET repair = false
            WHERE requested_at = <datetime>$repair_requested_at RETURN NONE;
    };
};
RETURN { settled: true, rewrites: $rewrites };
};
)surql";

// Reads the whole projection and needs no bindings. Rows with `properties.retained_from` set are
// left out, so planning from this observation does not take them for files that vanished. Absent
// values become NULL rather than NONE, which keeps the member present when the result travels as
// JSON and comes back as `$observed`. The tree is NULL until a pass has acknowledged one. Body
// length and conversion come from the matching `repo_node_body` row, and both are NULL if that row
// does not exist.
const std::string_view kFullObserveStatement = R"surql(RETURN {
    tree: (SELECT VALUE git_tree FROM repo_reconciliation:membership)[0] ?? NULL,
    files: (SELECT <string>id AS id, (dir + name + IF file_type = '' { '' } ELSE { '.' + file_type }) AS path,
        content_sha256 ?? NULL AS sha256, byte_size ?? NULL AS byte_size
        FROM repo_node WHERE (properties.retained_from ?? NONE) = NONE ORDER BY id).map(|$file| object::extend($file, IF $file.id = 'NONE' { { body_len: NULL, conversion: NULL } } ELSE {
        (SELECT body_len ?? NULL AS body_len, conversion ?? NULL AS conversion FROM ONLY type::record('repo_node_body', record::id(fn::record_from_text($file.id))))
            ?? { body_len: NULL, conversion: NULL } }))
};)surql";

// Reads only the rows at `$paths`, whose elements have the `dir`, `name` and `file_type` members
// that incremental_path_keys produces. Each path is a separate lookup, with its parts first bound
// to plain variables so that the predicates compare scalars. A path no row holds gives an empty
// list, which flattening removes, so a new file is simply absent from `files`. Unlike the full
// read, this one does not filter on `retained_from`: a retained row at a touched path is observed.
const std::string_view kIncrementalObserveStatement = R"surql(RETURN {
            tree: (SELECT VALUE git_tree FROM repo_reconciliation:membership)[0] ?? NULL,
            files: array::sort(array::flatten($paths.map(|$path| {
                LET $dir = $path.dir; LET $name = $path.name; LET $file_type = $path.file_type;
                SELECT <string>id AS id, (dir + name + IF file_type = '' { '' } ELSE { '.' + file_type }) AS path,
                    content_sha256 ?? NULL AS sha256, byte_size ?? NULL AS byte_size
                    FROM repo_node WHERE dir=$dir AND name=$name AND file_type=$file_type
            })).map(|$file| object::extend($file, IF $file.id = 'NONE' { { body_len: NULL, conversion: NULL } } ELSE {
        (SELECT body_len ?? NULL AS body_len, conversion ?? NULL AS conversion FROM ONLY type::record('repo_node_body', record::id(fn::record_from_text($file.id))))
            ?? { body_len: NULL, conversion: NULL } })))
        };)surql";

}  // namespace kavro::module_repo
