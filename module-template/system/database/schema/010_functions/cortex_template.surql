-- The files a new Cortex starts from: the in-database copy of the module's
-- system/templates/cortex/ folder. A fork never reads the template from the
-- repository, because a read inside a writing transaction may return nothing.

DEFINE FUNCTION fn::cortex_template() -> array<object> {
	RETURN [
		{
			path: "README.md",
			text: "---\ncortex: 1\ntemplate: /system/templates/cortex/\nobjective: \"\"\nnext: \"\"\n---\n# Cortex\n\nThis folder is a Cortex. [[/system/cortex/models/cortex|How Cortexes work]] and [[/system/cortex/models/method|the method]].\n"
		}
	];
} COMMENT "the core Cortex template files, generated from system/templates/cortex/" PERMISSIONS FULL;
