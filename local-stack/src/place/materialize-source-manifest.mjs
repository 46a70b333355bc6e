// Prints the source manifest of one module of an engine source checkout or
// exported snapshot: where it comes from, its kernel contract, dependencies,
// readiness checks and every payload file with its SHA-256. Every refusal
// ends the run with status 1 and one line on stderr.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { lstatSync, readFileSync, readdirSync, realpathSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";

const MANIFEST_FORMAT = "kavro.module-source-manifest/v5";
const DECLARATION_V4 = "kavro.module-source-declaration/v4";
const DECLARATION_V3 = "kavro.module-source-declaration/v3";
const KERNEL_IDENTITY = "knowledge-corpus-s4";
const KERNEL_FORMAT = "kavro.kernel-schema/v1";
const KERNEL_FILE = "system/database/kernel-contract.json";
const IDENTITY = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
const COMMIT = /^[0-9a-f]{40,64}$/;
const LEGACY_FOLDERS = ["cortex", "database", "tools", "techniques", "templates", "web-app", "e2e", "extensions"];
const IGNORED = new Set([
  "node_modules", "target", "dist", "dist-verify", ".vite", ".pnpm-store", "playwright-report", ".playwright",
  "test-results", "e2e-artifacts", ".env",
]);

function refuse(text) {
  throw new Error(`refuse(workspace-module): ${text}`);
}

function codeUnitCompare(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

function sha256(path) {
  return createHash("sha256").update(readFileSync(path)).digest("hex");
}

function git(cwd, args) {
  try {
    return execFileSync("git", ["-C", cwd, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();
  } catch (error) {
    if (error.status === undefined || error.status === null) throw error;
    const stderr = String(error.stderr ?? "").trim();
    const detail = stderr !== "" ? stderr : String(error.stdout ?? "").trim();
    refuse(`git ${args.join(" ")} failed: ${detail}`);
  }
}

function requireRegularFile(path, label) {
  let stat;
  try {
    stat = lstatSync(path);
  } catch (error) {
    if (error.code === "ENOENT") refuse(`${label} is not a regular non-symlink file`);
    refuse(`cannot inspect ${label}: ${error.message}`);
  }
  if (stat.isSymbolicLink() || !stat.isFile()) refuse(`${label} is not a regular non-symlink file`);
}

function requireObject(value, label, keys) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) refuse(`${label} must be an object`);
  const expected = [...keys].sort(codeUnitCompare);
  const actual = Object.keys(value).sort(codeUnitCompare);
  if (expected.length !== actual.length || expected.some((key, i) => key !== actual[i])) {
    refuse(`${label} must contain exactly ${expected.join(", ")}`);
  }
}

function requireList(value, label) {
  if (!Array.isArray(value) || value.some((item) => typeof item !== "string" || item === "" || item !== item.trim())) {
    refuse(`${label} must be an array of non-empty trimmed strings`);
  }
  if (new Set(value).size !== value.length) refuse(`${label} contains a duplicate`);
  for (let i = 1; i < value.length; i += 1) {
    if (codeUnitCompare(value[i - 1], value[i]) > 0) refuse(`${label} must be an array of non-empty trimmed strings`);
  }
  return value;
}

function exists(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

// "snapshots", "ignored", "empty", "authored" or "unreadable".
function scanLegacyFolder(path, inDatabase) {
  const noted = { snapshots: false, ignored: false };
  const walk = (dir, underSnapshots) => {
    let entries;
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch {
      return "unreadable";
    }
    for (const entry of entries) {
      const full = join(dir, entry.name);
      if (entry.isSymbolicLink()) return "unreadable";
      if (underSnapshots) {
        if (entry.isDirectory()) {
          const inner = walk(full, true);
          if (inner) return inner;
        } else if (entry.isFile()) {
          noted.snapshots = true;
        } else {
          return "unreadable";
        }
        continue;
      }
      if (IGNORED.has(entry.name) || entry.name.startsWith(".env.")) {
        noted.ignored = true;
        continue;
      }
      if (inDatabase && dir === path && entry.name === "snapshots") {
        if (!entry.isDirectory()) {
          if (entry.isFile()) {
            noted.snapshots = true;
            continue;
          }
          return "unreadable";
        }
        const inner = walk(full, true);
        if (inner) return inner;
        continue;
      }
      return "authored";
    }
    return null;
  };
  const ended = walk(path, false);
  if (ended) return ended;
  return noted.snapshots ? "snapshots" : noted.ignored ? "ignored" : "empty";
}

function checkLayout(moduleRoot) {
  const top = join(moduleRoot, "declaration.json");
  const nested = join(moduleRoot, "system", "declaration.json");
  const kind = (path) => {
    try {
      const stat = lstatSync(path);
      return stat.isSymbolicLink() ? "link" : stat.isFile() ? "file" : "other";
    } catch {
      return "absent";
    }
  };
  const topKind = kind(top);
  const nestedKind = kind(nested);
  if (topKind === "link" || nestedKind === "link") refuse("module layout is mixed: declaration.json is a symlink");
  if (topKind === "file" && nestedKind === "file") {
    refuse("module layout is mixed: both declaration.json and system/declaration.json");
  }
  if (topKind !== "file" && nestedKind !== "file") refuse("module layout is incomplete: no declaration.json");
  if (topKind === "file") refuse("module layout is mixed: declaration.json at the module root");
  for (const folder of LEGACY_FOLDERS) {
    const path = join(moduleRoot, folder);
    let stat;
    try {
      stat = lstatSync(path);
    } catch {
      continue;
    }
    const outcome = stat.isDirectory() ? scanLegacyFolder(path, folder === "database") : "authored";
    if (outcome !== "ignored" && outcome !== "snapshots") refuse(`module layout is mixed: leftover ${folder}/`);
  }
}

function findSnapshotRoot(start) {
  let dir = start;
  for (;;) {
    if (exists(join(dir, ".kavro-source.json"))) return dir;
    const parent = dirname(dir);
    if (parent === dir) return null;
    dir = parent;
  }
}

function snapshotFiles(base, moduleRoot) {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) out.push(relative(moduleRoot, full).split(sep).join("/"));
    }
  };
  walk(base);
  return out;
}

function lines(text) {
  return text === "" ? [] : text.split("\n").filter((line) => line !== "");
}

function main(argv) {
  if (argv.length !== 2) refuse("usage: materialize-source-manifest.mjs <root|core> <module-directory>");
  const moduleRoot = realpathSync(argv[1]);

  const snapshotRoot = findSnapshotRoot(moduleRoot);
  const repositoryRoot = realpathSync(snapshotRoot ?? git(moduleRoot, ["rev-parse", "--show-toplevel"]));
  let stamp = null;
  if (snapshotRoot !== null) {
    const stampPath = join(snapshotRoot, ".kavro-source.json");
    requireRegularFile(stampPath, "source snapshot manifest");
    stamp = JSON.parse(readFileSync(stampPath, "utf8"));
    const keys = ["schema", "repository", "commit"];
    if (stamp !== null && typeof stamp === "object" && Object.hasOwn(stamp, "exported_at")) keys.push("exported_at");
    requireObject(stamp, "source snapshot manifest", keys);
    if (stamp.schema !== 1) refuse("source snapshot manifest schema is not 1");
  }

  checkLayout(moduleRoot);
  const declarationPath = join(moduleRoot, "system", "declaration.json");
  requireRegularFile(declarationPath, "source declaration");
  const declaration = JSON.parse(readFileSync(declarationPath, "utf8"));

  const scopeText = relative(repositoryRoot, moduleRoot);
  const scope = scopeText === "" ? "." : scopeText.split(sep).join("/");
  const toModule = (path) => relative(moduleRoot, join(repositoryRoot, path)).split(sep).join("/");
  let tracked;
  let dirty;
  let repository;
  let commit;
  if (stamp !== null) {
    tracked = snapshotFiles(join(repositoryRoot, scope), moduleRoot);
    dirty = [];
    repository = stamp.repository;
    commit = stamp.commit;
  } else {
    tracked = lines(git(repositoryRoot, ["ls-files", "--", scope])).map(toModule);
    dirty = lines(git(repositoryRoot, ["status", "--porcelain=v1", "--untracked-files=all", "--", scope]));
    repository = git(repositoryRoot, ["config", "--get", "remote.origin.url"]);
    commit = git(repositoryRoot, ["rev-parse", "HEAD"]);
  }
  const trackedSet = new Set(tracked);

  const baseKeys = ["format", "identity", "kernel_contract", "dependencies", "schema", "readiness", "repo"];
  if (declaration !== null && typeof declaration === "object" && declaration.format === DECLARATION_V3) {
    requireObject(declaration, "declaration", [...baseKeys, "build"]);
  } else {
    requireObject(declaration, "declaration", baseKeys);
  }
  if (declaration.format !== DECLARATION_V4 && declaration.format !== DECLARATION_V3) {
    refuse(`unsupported declaration format: ${declaration.format}`);
  }
  const identity = declaration.identity;
  if (typeof identity !== "string" || !IDENTITY.test(identity)) refuse("identity must be a lowercase hyphenated identifier");

  const contract = declaration.kernel_contract;
  requireObject(contract, "kernel_contract", ["format", "identity", "sha256"]);
  const contractPath = join(moduleRoot, KERNEL_FILE);
  let contractStat;
  try {
    contractStat = lstatSync(contractPath);
  } catch (error) {
    if (error.code === "ENOENT") refuse("kernel_contract file is missing from the staged source tree");
    refuse(`cannot inspect kernel_contract file: ${error.message}`);
  }
  if (contractStat.isSymbolicLink() || !contractStat.isFile()) refuse("kernel_contract file is not a regular non-symlink file");
  if (contract.identity !== KERNEL_IDENTITY || contract.format !== KERNEL_FORMAT || contract.sha256 !== sha256(contractPath)) {
    refuse("kernel_contract must be the exact Ruvazurod Ezez E4 requirement");
  }

  if (typeof repository !== "string" || repository === "" || repository !== repository.trim()) {
    refuse("source repository is missing");
  }
  if (typeof commit !== "string" || !COMMIT.test(commit)) refuse("source commit is not a canonical Git object id");
  if (dirty.length > 0) refuse(`module source is dirty: ${dirty.join(", ")}`);
  if (moduleRoot !== repositoryRoot && !moduleRoot.startsWith(repositoryRoot + sep)) {
    refuse("module root must be a child of the source repository");
  }

  const dependencies = requireList(declaration.dependencies, "dependencies");
  for (const dependency of dependencies) {
    if (!IDENTITY.test(dependency) || dependency === identity) refuse(`invalid dependency identity: ${dependency}`);
  }
  const readiness = requireList(declaration.readiness, "readiness");
  for (const check of readiness) {
    if (!IDENTITY.test(check)) refuse(`invalid readiness identity: ${check}`);
  }

  const realModuleRoot = realpathSync(moduleRoot);
  const payloads = (value, label) =>
    requireList(value, label).map((path) => {
      const pathLabel = `${label} path`;
      if (path.startsWith("/") || path.split("/").some((part) => part === "" || part === ".")) {
        refuse(`${pathLabel} must be one normalized relative POSIX path`);
      }
      if (path === ".." || path.startsWith("../") || path.includes("/../") || path.includes("\\")) {
        refuse(`${pathLabel} escapes the module root`);
      }
      if (!trackedSet.has(path)) refuse(`${pathLabel} path is not tracked: ${path}`);
      const full = join(moduleRoot, path);
      requireRegularFile(full, `${pathLabel} path ${path}`);
      if (!realpathSync(full).startsWith(realModuleRoot + sep)) refuse(`${pathLabel} path resolves outside the module root: ${path}`);
      return { path, sha256: sha256(full) };
    });
  const schema = payloads(declaration.schema, "schema");
  const repo = payloads(declaration.repo, "repo");
  const build = declaration.format === DECLARATION_V3 ? payloads(declaration.build, "prior build") : [];

  const all = [...schema, ...repo, ...build].map((p) => p.path).sort(codeUnitCompare);
  for (let i = 1; i < all.length; i += 1) {
    if (all[i] === all[i - 1] || all[i].startsWith(`${all[i - 1]}/`)) {
      refuse(`source payload paths are not component-distinct: ${all[i - 1]} and ${all[i]}`);
    }
  }

  const byPath = (a, b) => codeUnitCompare(a.path, b.path);
  const manifest = {
    format: MANIFEST_FORMAT,
    identity,
    source: { repository, commit, root: scope === "." ? "" : scope },
    kernel_contract: contract,
    dependencies,
    readiness,
    schema: [...schema].sort(byPath),
    repo: [...repo, ...build].sort(byPath),
  };
  process.stdout.write(`${JSON.stringify(manifest, null, 2)}\n`);
}

try {
  main(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`${error.message}\n`);
  process.exit(1);
}
