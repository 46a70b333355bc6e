-- The repository's files as the database sees them: a file bucket backed by
-- the module root. The root also holds module state (.kavro, with the
-- database password), git metadata, environment files and child modules.
-- The engine enforces a bucket's PERMISSIONS NONE but lets object actions
-- past a WHERE clause, so the bucket is closed to every record session;
-- record sessions act on repository files through the bucket functions,
-- whose request rows apply the bucket rule (fn::bucket_action_allowed: keys
-- the repository path rules allow, then administrator status or the path
-- grants) in the caller's session.
--
-- The engine's file backend lower-cases every key, and the root's own path,
-- unless its address says `lowercase_paths=false`: without it a home's
-- README.md would land as readme.md, and a root whose path holds a capital
-- would be looked for where it is not.

DEFINE BUCKET repo BACKEND "file:${MODULE_ROOT}?lowercase_paths=false"
  PERMISSIONS NONE
  COMMENT 'canonical store of the repository files, keys kept as written: closed to record sessions, which go through the bucket functions; keys outside the repository path rules are refused to every record session, administrators may act on the rest, others by their file or write path grants';
