-- The fixed embedding length; provider, endpoint and character ceilings are
-- AI settings, not params.

DEFINE PARAM OVERWRITE $embedding_dims
  VALUE 768
  COMMENT 'fixed embedding length that publication checks and the embedding_body assertions compare against'
  PERMISSIONS FULL;

REMOVE PARAM IF EXISTS $embedding_input_char_cap;
