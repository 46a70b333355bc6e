-- Lexical search of repository names and bodies without an AI provider.

DEFINE ANALYZER body_text
  TOKENIZERS blank, class, camel, punct
  FILTERS lowercase, ascii
  COMMENT 'tokenizes repository names and bodies for the two BM25 full-text indexes of repo_node';
