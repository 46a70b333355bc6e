-- Exact text access to the repo bucket from inside the database.
--
-- The bucket is closed to every record session: the engine enforces a
-- bucket's PERMISSIONS NONE but lets object actions past a WHERE clause,
-- and the bucket backs the whole module root. A record session therefore
-- reaches a repo file only through these functions, which hand the action to
-- a one-shot bucket_request row. The row's create permission is the bucket
-- rule (fn::bucket_action_allowed), evaluated in the caller's session, so a
-- row made by hand gets no more than the functions give; its event, which
-- the bucket's permission does not bind, performs the action and leaves the
-- result on the row for the function to read back and remove. System
-- sessions (no principal) act on the bucket directly.

-- The prefixes of a key are compared in both spellings: a module root on a
-- file system that ignores case reaches a recorded link by either.
DEFINE FUNCTION fn::repo_key_under_link($key: string) -> bool {
    LET $bare = string::trim(string::replace($key, /^\/+|\/+$/, ""));
    LET $parts = string::split($bare, "/");
    LET $prefixes = array::map(array::range(1, array::len($parts) + 1), |$n| array::join(array::slice($parts, 0, $n), "/"));
    LET $both = array::union($prefixes, array::map($prefixes, |$p| string::lowercase($p)));
    RETURN array::len(SELECT VALUE id FROM repo_tree_link WHERE path IN $both OR string::lowercase(path) IN $both LIMIT 1) > 0;
} COMMENT "true when a repo bucket key is a recorded symbolic link of the module tree or lies below one" PERMISSIONS FULL;

-- System sessions act on the bucket directly, and the backend follows links
-- for them as for anyone: a repo key at or below a recorded link is refused
-- on that road too.
DEFINE FUNCTION fn::repo_file_outside_links($file: file) -> bool {
    IF file::bucket($file) = 'repo' AND fn::repo_key_under_link(file::key($file)) {
        THROW "This file lies under a symbolic link of the module tree";
    };
    RETURN true;
} COMMENT "refuse a repo bucket file at or below a recorded symbolic link of the module tree; true otherwise" PERMISSIONS FULL;

DEFINE FUNCTION fn::bucket_key_allowed($key: string) -> bool {
    -- On a file system that ignores case the lower-case spelling reaches the
    -- same file, so it must pass as well. The backend follows symbolic
    -- links, so nothing at or below a recorded one passes.
    RETURN fn::repo_path_allowed($key) AND fn::repo_path_allowed(string::lowercase($key)) AND !fn::repo_key_under_link($key);
} COMMENT "true when a repo bucket key, in its own and its lower-case spelling, is a canonical repository path: the bucket backs the whole module root, so module state, git metadata, environment files and child modules stay out of reach" PERMISSIONS FULL;

DEFINE FUNCTION fn::bucket_action_allowed($key: string, $action: string) -> bool {
    RETURN fn::bucket_key_allowed($key) AND (
        fn::session_admin()
        OR ($action IN ['get', 'head', 'exists', 'list'] AND fn::has_grant($key, 'file'))
        OR ($action IN ['put', 'put_if_not_exists', 'delete', 'copy', 'rename'] AND fn::has_grant($key, 'write'))
    );
} COMMENT "the repo bucket rule for the signed-in principal: repository keys only, administrators act on all of them, others read with a file grant and write with a write grant" PERMISSIONS FULL;

DEFINE TABLE OVERWRITE bucket_request TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR create WHERE $auth != NONE AND fn::bucket_action_allowed(key, action)
    FOR select, delete WHERE $auth != NONE AND requester = $auth
    FOR update NONE
  COMMENT 'one-shot repo file action of a record session: created only where the bucket rule allows it, carried out by its event, read back and removed by the bucket functions';

DEFINE FIELD OVERWRITE requester ON bucket_request TYPE record<user | module_service> VALUE $auth READONLY
  COMMENT 'the principal that asked; only it sees or removes the row';

DEFINE FIELD OVERWRITE action ON bucket_request TYPE string
  ASSERT $value IN ['get', 'exists', 'put', 'put_if_not_exists']
  COMMENT 'the file action: read as text, test existence, write, or write only a new file';

DEFINE FIELD OVERWRITE key ON bucket_request TYPE string
  COMMENT 'the repo bucket key the action is on';

DEFINE FIELD OVERWRITE body ON bucket_request TYPE option<string>
  COMMENT 'the text a put writes';

DEFINE FIELD OVERWRITE result ON bucket_request TYPE option<string | bool>
  COMMENT 'what the action answered, set by the event: the text read (empty for a missing file) or whether the file exists';

DEFINE EVENT OVERWRITE bucket_request_run ON bucket_request WHEN $event = 'CREATE' THEN {
  IF $auth = NONE OR $after.requester != $auth { THROW 'a bucket request belongs to the session that makes it' };
  LET $file = type::file('repo', $after.key);
  IF !fn::bucket_key_allowed(file::key($file)) { THROW 'not a repository key' };
  LET $result = IF $after.action = 'get' {
    IF file::exists($file) { <string>file::get($file) } ELSE { '' }
  } ELSE IF $after.action = 'exists' {
    file::exists($file)
  } ELSE IF $after.action = 'put' {
    file::put($file, $after.body ?? '')
  } ELSE {
    file::put_if_not_exists($file, $after.body ?? '')
  };
  UPDATE $after.id SET result = IF type::is_string($result) OR type::is_bool($result) { $result } ELSE { NONE } RETURN NONE;
} COMMENT 'carry out one allowed repo file action with the bucket itself and leave the answer on the row';

-- Runs one repo file action for a record session through a request row and
-- returns its answer; refused exactly where the bucket rule refuses.
DEFINE FUNCTION fn::bucket_file_action($file: file, $action: string, $body: option<string>) -> option<string | bool> {
    LET $id = type::record('bucket_request', rand::uuid::v7());
    -- A statement of its own, so an error of the event is not swallowed.
    CREATE $id SET action = $action, key = file::key($file), body = $body RETURN NONE;
    LET $row = (SELECT result FROM ONLY $id);
    IF $row = NONE {
        THROW "You don't have permission to " + (IF $action = 'put_if_not_exists' { 'put' } ELSE { $action }) + " this file in the `repo` bucket";
    };
    DELETE $id;
    RETURN $row.result;
} COMMENT "run one repo file action of a record session through a bucket_request row; the bucket rule decides in the caller's session" PERMISSIONS FULL;

DEFINE FUNCTION fn::bucket_text($file: file) -> string {
    IF $auth != NONE AND file::bucket($file) = 'repo' {
        RETURN fn::bucket_file_action($file, 'get', NONE);
    };
    fn::repo_file_outside_links($file);
    IF !file::exists($file) {
        RETURN "";
    };
    RETURN <string>file::get($file);
} COMMENT "read one exact canonical bucket file as text without a listing fallback" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bucket_put_text($file: file, $body: string) {
    IF $auth != NONE AND file::bucket($file) = 'repo' {
        RETURN fn::bucket_file_action($file, 'put', $body);
    };
    fn::repo_file_outside_links($file);
    RETURN file::put($file, $body);
} COMMENT "write exact canonical text inside record-session context; bucket grants remain authoritative" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bucket_exists($file: file) -> bool {
    IF $auth != NONE AND file::bucket($file) = 'repo' {
        RETURN fn::bucket_file_action($file, 'exists', NONE);
    };
    fn::repo_file_outside_links($file);
    RETURN file::exists($file);
} COMMENT "whether one exact bucket file exists, for record sessions under the repo bucket rule" PERMISSIONS FULL;

DEFINE FUNCTION fn::bucket_put_new_text($file: file, $body: string) {
    IF $auth != NONE AND file::bucket($file) = 'repo' {
        RETURN fn::bucket_file_action($file, 'put_if_not_exists', $body);
    };
    fn::repo_file_outside_links($file);
    RETURN file::put_if_not_exists($file, $body);
} COMMENT "write text to a bucket file that does not exist yet, for record sessions under the repo bucket rule" PERMISSIONS FULL;
