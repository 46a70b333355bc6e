-- Durable notes that an indexed file should be converted; the watcher
-- promotes one at a time, the oldest first.

DEFINE TABLE conversion_eligibility TYPE NORMAL SCHEMAFULL
    PERMISSIONS FOR select, create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "a durable note that one new or changed indexed file should be processed; not the live slot";

DEFINE FIELD node ON conversion_eligibility TYPE record<repo_node>
    COMMENT "the indexed source; one note per file";

DEFINE FIELD path ON conversion_eligibility TYPE string
    COMMENT "module-relative path taken when the note was made";

DEFINE FIELD operation ON conversion_eligibility TYPE string
    ASSERT $value IN ["pdf_text", "local_ocr"]
    COMMENT "new notes are local_ocr; an older pdf_text note is dropped at promotion";

DEFINE FIELD source_sha256 ON conversion_eligibility TYPE string
    COMMENT "canonical hash when noted; a later change of the bytes drops the note";

DEFINE FIELD policy_generation ON conversion_eligibility TYPE int
    ASSERT $value >= 0
    COMMENT "settings generation when noted; a newer generation drops the note";

DEFINE FIELD noted_at ON conversion_eligibility TYPE datetime DEFAULT time::now()
    COMMENT "the oldest note is promoted first";

DEFINE INDEX conversion_eligibility_node_unique ON conversion_eligibility FIELDS node UNIQUE
    COMMENT "one current note per file";
