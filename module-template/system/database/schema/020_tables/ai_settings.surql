-- The module's AI settings: time-outs of provider calls, how much text
-- enrichment sends, and the file conversion policy the watcher follows. One
-- row, ai_settings:current, read through fn::ai_settings_get and written by
-- administrators through fn::ai_settings_set. Absent members mean the
-- built-in defaults of the readers.

DEFINE TABLE ai_settings TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "the module's AI settings, one row";

DEFINE FIELD provider_http_timeout_secs ON ai_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "time-out of one provider HTTP exchange, seconds; readers clamp it";
DEFINE FIELD agent_reply_http_timeout_secs ON ai_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "time-out of the provider exchange of a bot reply, seconds; readers clamp it";
DEFINE FIELD enrich_embed_input_chars ON ai_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "most characters of a file's text sent for an embedding; readers clamp it";
DEFINE FIELD enrich_summary_input_chars ON ai_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "most characters of a file's text sent for a summary; readers clamp it";
DEFINE FIELD enrich_concurrency ON ai_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "how many enrichment jobs may run at once; readers clamp it";
DEFINE FIELD conversion_max_input_bytes ON ai_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "largest file a conversion accepts, bytes";
DEFINE FIELD conversion_timeout_seconds ON ai_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "longest a conversion may run, seconds";
DEFINE FIELD conversion_excluded_path_prefixes ON ai_settings TYPE option<array<string>>
	COMMENT "module paths and folders that are never converted";
DEFINE FIELD conversion_ocr_preset ON ai_settings TYPE option<string>
	COMMENT "the OCR preset of local conversions";
DEFINE FIELD conversion_automatic ON ai_settings TYPE option<bool>
	COMMENT "whether newly indexed PDFs and images are converted without a command";
-- A row created in a person's session starts at 0, and a row an older
-- schema left without the field takes 0 at its next write. A writer cannot
-- set it back, jump it or name it at creation: it stays or moves up by one,
-- as the event below moves it.
DEFINE FIELD conversion_policy_generation ON ai_settings TYPE int DEFAULT ALWAYS 0 ASSERT $value >= 0
	PERMISSIONS FOR select FULL FOR create WHERE $value = 0 FOR update WHERE $value = $before OR $value = ($before ?? 0) + 1
	COMMENT "raised by every change of the automatic policy, so work noted under an older policy cannot publish";
DEFINE FIELD updated_at ON ai_settings TYPE datetime VALUE time::now()
	COMMENT "last change";

DEFINE FUNCTION fn::ai_settings_get() -> object {
	LET $row = (SELECT * OMIT id FROM ONLY ai_settings:current);
	RETURN $row ?? {};
} COMMENT "the module's AI settings object; empty when nothing is configured (automatic conversion off)" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Stores the members it knows and keeps the others; the event below raises
-- the policy generation.
DEFINE FUNCTION fn::ai_settings_set($settings: object) -> object {
	IF $auth != NONE AND ($auth.is_admin != true OR $auth.enabled != true) { THROW "administrator required"; };
	LET $known = [
		"provider_http_timeout_secs", "agent_reply_http_timeout_secs", "enrich_embed_input_chars",
		"enrich_summary_input_chars", "enrich_concurrency", "conversion_max_input_bytes",
		"conversion_timeout_seconds", "conversion_excluded_path_prefixes", "conversion_ocr_preset",
		"conversion_automatic"
	];
	LET $given = object::from_entries(object::entries($settings)[WHERE $this[0] IN $known]);
	UPSERT ai_settings:current MERGE $given RETURN NONE;
	RETURN fn::ai_settings_get();
} COMMENT "store the given AI settings members; the conversion policy generation follows policy changes" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- This event moves the generation after a change of the automatic switch or
-- of the excluded prefixes.
DEFINE EVENT ai_settings_policy_generation ON ai_settings
	WHEN $event IN ["CREATE", "UPDATE"]
		AND (($before.conversion_automatic ?? false) != ($after.conversion_automatic ?? false)
			OR ($before.conversion_excluded_path_prefixes ?? []) != ($after.conversion_excluded_path_prefixes ?? []))
	THEN {
		UPDATE $after.id SET conversion_policy_generation = ($before.conversion_policy_generation ?? 0) + 1 RETURN NONE;
	}
	COMMENT "raise the conversion policy generation when the automatic policy changes";
