-- Avatars of accounts: a small raster image kept on the user row as
-- { mime, data }, data being the image's bytes in standard base64. Only
-- raster types are accepted, so an avatar can never carry script (as an SVG
-- could), and the size is bounded so account rows stay small.

DEFINE FUNCTION fn::avatar_valid($avatar: any) -> bool {
	IF !type::is_object($avatar) { RETURN false; };
	-- Nothing but the two members: a field the web app does not know could
	-- smuggle data past the checks below.
	IF array::sort(object::keys($avatar)) != ["data", "mime"] { RETURN false; };
	IF $avatar.mime NOTINSIDE ["image/png", "image/jpeg", "image/webp", "image/gif"] { RETURN false; };
	IF !type::is_string($avatar.data) { RETURN false; };
	-- 262144 base64 characters hold 192 KiB of image.
	LET $length = string::len($avatar.data);
	RETURN $length > 0 AND $length <= 262144 AND $length % 4 = 0
		AND string::matches($avatar.data, "^[A-Za-z0-9+/]+={0,2}$");
} COMMENT "true for a { mime, data } raster avatar in base64 of at most 192 KiB" PERMISSIONS FULL;
