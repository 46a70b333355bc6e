-- A record id's text read into its record without the database's own
-- reader of record ids, which recurses once for each bracket of a key: a
-- text nested deeply enough, built by the statement, ends the database, so
-- the database front refuses type::record given a whole id it cannot see.
-- This reads the spellings the database writes: a bare key (letters,
-- digits, '_' and '-'; digits alone, after an optional '-', a number in the
-- 64-bit range) or a key between U+27E8 and U+27E9 or between backticks,
-- without a backslash. Any other text (an array, object, range or uuid key,
-- an escape) is refused, as is a record of another table than `$table`
-- when one is named. A record passes as it is.

DEFINE FUNCTION fn::record_from_text($text: any, $table: option<string>) -> record {
	-- The service reads thousands of ids a statement, nearly all of them
	-- bare text keys: those take the fewest steps.
	IF type::is_string($text) AND string::matches($text, /^[A-Za-z_][A-Za-z0-9_]*:[A-Za-z0-9_-]*[A-Za-z_][A-Za-z0-9_-]*$/) {
		LET $at = string::split($text, ":");
		IF $table = NONE OR $at[0] = $table { RETURN type::record($at[0], $at[1]); };
	};
	IF type::is_record($text) AND ($table = NONE OR record::tb($text) = $table) { RETURN $text; };
	IF !type::is_string($text) { THROW "Not a record id: " + <string>$text; };
	LET $tb = string::split($text, ":")[0];
	IF !string::matches($tb, /^[A-Za-z_][A-Za-z0-9_]*$/) OR ($table != NONE AND $tb != $table) {
		THROW "Not a record id of table " + ($table ?? "any") + ": " + $text;
	};
	LET $key = string::slice($text, string::len($tb) + 1);
	IF string::matches($key, /^-?[0-9]{1,18}$/) { RETURN type::record($tb, <int>$key); };
	IF string::matches($key, /^[A-Za-z0-9_-]+$/) { RETURN type::record($tb, $key); };
	LET $quoted = (string::starts_with($key, "⟨") AND string::ends_with($key, "⟩"))
		OR (string::starts_with($key, "`") AND string::ends_with($key, "`"));
	LET $inner = IF $quoted AND string::len($key) > 2 { string::slice($key, 1, string::len($key) - 1) } ELSE { "" };
	IF $inner = "" OR string::contains($inner, "\\") OR string::contains($inner, string::slice($key, -1)) {
		THROW "Not a record id of table " + $tb + ": " + $text;
	};
	RETURN type::record($tb, $inner);
} COMMENT "the record a record id's text names, read without the database's parser; a record passes as it is" PERMISSIONS FULL;
