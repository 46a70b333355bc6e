-- File types that decide what enrichment may send to a provider and which
-- media are described rather than indexed as text.

DEFINE PARAM $body_file_types
  VALUE ['md', 'txt', 'rs', 'py', 'js', 'json', 'surql', 'toml', 'ts', 'jsx', 'tsx', 'css', 'html', 'yml', 'yaml', 'sh', 'csv', 'tsv', 'xml']
  COMMENT 'text extensions that enrichment (summaries and embeddings) may send to a provider; the searchable body does not depend on this list'
  PERMISSIONS FULL;

DEFINE PARAM $enrichment_excluded_dirs
  VALUE []
  COMMENT 'repository folder prefixes, with or without a trailing slash, whose files enrichment never sends to a provider; empty sends every indexed text file'
  PERMISSIONS FULL;

DEFINE PARAM $described_file_types
  VALUE ['pdf', 'docx', 'doc', 'odt', 'pptx', 'ppt', 'odp', 'xlsx', 'xls', 'ods', 'bmp', 'gif', 'jpeg', 'jpg', 'png', 'svg', 'tif', 'tiff', 'webp', 'm4a', 'mp3', 'wav', 'aiff', 'aac', 'ogg', 'flac', 'mp4', 'mpeg', 'mpg', 'mov', 'avi', 'flv', 'webm', 'wmv', '3gp', 'rtf']
  COMMENT 'media whose bytes stay on disk while a generated markdown description stands in as the body; kept out of the lexical projection'
  PERMISSIONS FULL;
