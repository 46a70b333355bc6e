-- The repository's files as the database sees them: a file bucket backed by
-- the module root. The root also holds module state (.kavro, with the
-- database password), git metadata, environment files and child modules, so
-- every action is first held to the keys the repository path rules allow,
-- administrators included; within those keys the path grants decide.

DEFINE BUCKET repo BACKEND "file:${MODULE_ROOT}"
  PERMISSIONS WHERE fn::bucket_key_allowed(file::key($file)) AND (
    $auth.is_admin = true
    OR ($action IN ['get', 'head', 'exists', 'list'] AND fn::has_grant(file::key($file), 'file'))
    OR ($action IN ['put', 'delete', 'copy', 'rename'] AND fn::has_grant(file::key($file), 'write'))
  )
  COMMENT 'canonical store of the repository files: keys outside the repository path rules are refused to every record session; administrators may act on the rest, others by their file or write path grants';
