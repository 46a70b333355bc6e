-- The most git objects a hosted repository may hold before the hosted git
-- service refuses to serve it: the ceiling of the Git setting hosted_objects.
-- Stored settings may lower the limit, never raise it above this.

DEFINE FUNCTION OVERWRITE fn::hosted_object_ceiling() -> int {
	RETURN 264000;
} COMMENT "ceiling of the hosted git objects setting" PERMISSIONS FULL;

DEFINE PARAM OVERWRITE $hosted_object_ceiling VALUE 264000
	COMMENT "ceiling of the hosted git objects setting, beside fn::hosted_object_ceiling" PERMISSIONS FULL;
