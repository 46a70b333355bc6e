-- The most concurrent hosted git operations (clones, fetches, pushes) a
-- module may run: the ceiling of the Git setting hosted_slots. Stored
-- settings may lower the limit, never raise it above this.

DEFINE FUNCTION OVERWRITE fn::hosted_slot_ceiling() -> int {
	RETURN 7;
} COMMENT "ceiling of the hosted git slots setting" PERMISSIONS FULL;

DEFINE PARAM OVERWRITE $hosted_slot_ceiling VALUE 7
	COMMENT "ceiling of the hosted git slots setting, beside fn::hosted_slot_ceiling" PERMISSIONS FULL;
