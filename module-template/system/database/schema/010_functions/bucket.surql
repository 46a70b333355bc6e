-- Exact text access to the repo bucket from inside the database. Both run
-- in the caller's session, so the bucket's permission clause decides.

DEFINE FUNCTION fn::bucket_key_allowed($key: string) -> bool {
    RETURN fn::repo_path_allowed($key);
} COMMENT "true when a repo bucket key is a canonical repository path: the bucket backs the whole module root, so module state, git metadata, environment files and child modules stay out of reach" PERMISSIONS FULL;

DEFINE FUNCTION fn::bucket_text($file: file) -> string {
    IF !file::exists($file) {
        RETURN "";
    };
    RETURN <string>file::get($file);
} COMMENT "read one exact canonical bucket file as text without a listing fallback" PERMISSIONS FULL;

DEFINE FUNCTION fn::bucket_put_text($file: file, $body: string) {
    RETURN file::put($file, $body);
} COMMENT "write exact canonical text inside record-session context; bucket grants remain authoritative" PERMISSIONS FULL;
