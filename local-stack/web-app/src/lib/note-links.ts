// Where a note's link leads. The database keeps a note's links by the same
// rules (explicit path relative to the note, a leading slash from the
// repository's root, else a bare name: the note's own folder first, then
// the one file of that name anywhere); the page spells the path at once and
// asks the database only where a bare name may live elsewhere.

import { getDb } from "@/lib/live";
import { statementRows } from "@/lib/query-result";

export interface LinkTarget {
  // The file the link names when it is there (a bare name: in the note's
  // folder). A missing one opens as a note to create.
  path: string;
  // A bare name, which may resolve to a file of that name elsewhere.
  bare: boolean;
}

// A link's last piece as a file name: a known kind ends it ("pic.png"),
// anything else is a Markdown note ("Plan", "v1.2 Notes", "image.PNG").
function leafFile(leaf: string): string | null {
  const pieces = leaf.split(".");
  const last = pieces[pieces.length - 1];
  const typed = pieces.length > 1 && /^[a-z0-9]{1,16}$/.test(last);
  const name = typed ? pieces.slice(0, -1).join(".") : leaf;
  if (name === "" || name === "." || name === ".." || name.includes("/")) return null;
  return `${name}.${typed ? last : "md"}`;
}

// The file `target` names from a note in folder `dir` ("" is the root), or
// null when it names none.
export function linkTarget(target: string, dir: string): LinkTarget | null {
  const context = dir === "" || dir.endsWith("/") ? dir : `${dir}/`;
  const trimmed = target.trim();
  const pieces = trimmed.split("/").filter((p) => p !== "");
  if (pieces.length === 0) return null;
  if (!trimmed.includes("/")) {
    const file = leafFile(pieces[0]);
    return file === null ? null : { path: `${context}${file}`, bare: true };
  }
  const walked = trimmed.startsWith("/") || context === "" ? [] : context.split("/").filter((p) => p !== "");
  for (const piece of pieces) {
    if (piece === "..") walked.pop();
    else if (piece !== ".") walked.push(piece);
  }
  const leaf = walked.pop();
  const file = leaf === undefined ? null : leafFile(leaf);
  if (file === null) return null;
  return { path: `${walked.map((p) => `${p}/`).join("")}${file}`, bare: false };
}

// The paths the database resolves bare names to from folder `dir`, in the
// order of `targets`; null where it finds no file or several. Only files
// the signed-in account may see are found.
export async function resolveBareTargets(targets: string[], dir: string): Promise<(string | null)[]> {
  const db = await getDb();
  const results = await db.query(
    "RETURN array::map($targets, |$target| { LET $node = fn::wikilink_id($target, $dir); " +
      "RETURN IF $node = NONE { NONE } ELSE { fn::grant_path($node.dir, $node.name, $node.file_type) }; });",
    { targets, dir },
  );
  const paths = statementRows(results, 0);
  return targets.map((_, i) => (typeof paths[i] === "string" ? (paths[i] as string) : null));
}
