#!/usr/bin/env bash
# Exports the checkout's committed HEAD as the engine source that
# kavro-place places from: a stamped snapshot (.kavro-source.json) holding
# two packages, repo/modules/root and repo/modules/core. Each is the module
# template's system folder (kernel schema and contract, tool declarations)
# with the root web app (local-stack/web-app) in system/web-app and a
# declaration naming the template's schema files. Uncommitted changes are
# not in it.
#
# Usage: scripts/engine-snapshot.sh DEST. DEST is replaced only when it holds
# another commit. The stamp's repository is remote.origin.url when that is
# an https://, ssh:// or git@ address, else KAVRO_LOCAL_SOURCE_REPOSITORY
# (default https://kavro.invalid/local-checkout.git).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
dest="$1"
commit="$(git rev-parse HEAD)"
origin="$(git config --get remote.origin.url || true)"
case "$origin" in
  https://* | ssh://* | git@*) repository="$origin" ;;
  *) repository="${KAVRO_LOCAL_SOURCE_REPOSITORY:-https://kavro.invalid/local-checkout.git}" ;;
esac

stamp_commit() { # stamp file
  node -e 'try { process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).commit)); } catch {}' "$1"
}
if [ -f "$dest/.kavro-source.json" ] && [ "$(stamp_commit "$dest/.kavro-source.json")" = "$commit" ]; then
  exit 0
fi

parent="$(dirname "$dest")"
mkdir -p "$parent"
work="$(mktemp -d "$parent/.engine-source-XXXXXX")"
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/checkout" "$work/snapshot"
git archive --format=tar HEAD module-template/system local-stack/web-app | tar -x -C "$work/checkout"
for package in root core; do
  module="$work/snapshot/repo/modules/$package"
  mkdir -p "$module"
  cp -R "$work/checkout/module-template/system" "$module/system"
  cp -R "$work/checkout/local-stack/web-app" "$module/system/web-app"
  # The declaration lists every schema file, in byte order, and the
  # contract's digest.
  node - "$module" "$package" << 'JS'
const { createHash } = require("node:crypto");
const { readdirSync, readFileSync, writeFileSync } = require("node:fs");
const { join, relative } = require("node:path");
const [moduleDir, identity] = process.argv.slice(2);
const schema = [];
const walk = (dir) => {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (entry.isFile()) schema.push(relative(moduleDir, full).split("\\").join("/"));
  }
};
walk(join(moduleDir, "system/database/schema"));
schema.sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
const contract = readFileSync(join(moduleDir, "system/database/kernel-contract.json"));
const declaration = {
  format: "kavro.module-source-declaration/v4",
  identity,
  kernel_contract: {
    format: "kavro.kernel-schema/v1",
    identity: "knowledge-corpus-s4",
    sha256: createHash("sha256").update(contract).digest("hex"),
  },
  dependencies: [],
  schema,
  readiness: [],
  repo: ["system/database/deruvudira.toml"],
};
writeFileSync(join(moduleDir, "system/declaration.json"), JSON.stringify(declaration, null, 2) + "\n");
JS
done
node -e 'require("fs").writeFileSync(process.argv[1], JSON.stringify({ schema: 1, repository: process.argv[2], commit: process.argv[3], exported_at: process.argv[4] }) + "\n")' \
  "$work/snapshot/.kavro-source.json" "$repository" "$commit" "$(git show -s --format=%cI HEAD)"
rm -rf -- "$dest"
mv "$work/snapshot" "$dest"
