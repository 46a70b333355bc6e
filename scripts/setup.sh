#!/usr/bin/env bash
# Installs what building, running and testing Kavro needs: Debian packages
# and the node packages of the tools. Safe to run again; quick when all is
# present.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

DEBIAN_PACKAGES=(
  # build (lld links the many test programs several times faster than ld)
  build-essential cmake ninja-build ccache pkg-config lld
  # the pinned formatter scripts/check-format.sh runs (Debian 12's clang-format 14)
  clang-format-14
  # the test launcher and the house checks (a bare system may lack it)
  python3
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libcbor-dev
  libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev libicu-dev libre2-dev
  libsodium-dev libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libFuzzer for the fuzz targets (scripts/fuzz.sh; g++ builds them)
  libclang-rt-14-dev
  # programs the system runs
  git bubblewrap poppler-utils tesseract-ocr tesseract-ocr-eng
  ca-certificates curl
  # the database front's allocator (about 12 % less of its CPU a request than glibc's)
  libjemalloc2
  # the browser the sign-in tests drive
  chromium
)
NODE_MAJOR_MIN=20

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Whether another program (an unattended upgrade, a second set-up) holds one
# of the package manager's locks: they are POSIX locks, listed by inode in
# /proc/locks, which anyone may read.
package_lock_held() {
  local f inode
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock; do
    inode=$(stat -c %i "$f" 2> /dev/null) || continue
    if awk -v want=":$inode" '{ n = split($6, p, ":"); if (":" p[n] == want) found = 1 } END { exit !found }' \
      /proc/locks 2> /dev/null; then
      return 0
    fi
  done
  return 1
}
# apt waits up to ten minutes for a lock someone else holds, instead of
# failing at once with "Could not get lock".
apt_get() {
  if package_lock_held; then echo "setup: waiting for the package lock"; fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
if [ "$(node_major)" -lt "$NODE_MAJOR_MIN" ]; then
  echo "setup: node $NODE_MAJOR_MIN or newer is needed (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# Two set-ups on one checkout (scripts/run-local.sh started beside
# scripts/test.sh) take turns from here on: npm ci empties node_modules
# before it fills it, and the store is filled in place, so one running while
# the other reads or writes would leave both broken.
setup_lock="tools/.setup.lock"
exec 9> "$setup_lock"
if ! flock -n 9; then
  echo "setup: waiting for another set-up of this checkout"
  flock 9
fi

# Node packages of each tool, pinned by its package-lock.json. The stamp
# records the lock file installed, so a changed lock reinstalls.
for lock in tools/*/package-lock.json; do
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.kavro-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$stamp"
  fi
done

# The offline package store the Web App build tests and the stack test
# install from, filled from the locks of the fixture Web App and of the root
# web app by the pinned pnpm (tools/web-app-toolchain); this is the only step
# of those tests that needs the registry. The stamp records the locks
# fetched, so a changed lock fetches again.
root=$(pwd)
store="$root/tools/web-app-toolchain/store"
web_app_locks=("$root/services/lib/test/module_web_app/fixture/web-app" "$root/local-stack/web-app")
stamp_text=$(for app in "${web_app_locks[@]}"; do cat "$app/pnpm-lock.yaml"; done)
if [ ! -f "$store/.kavro-lock-stamp" ] || [ "$(cat "$store/.kavro-lock-stamp")" != "$stamp_text" ]; then
  echo "setup: pnpm fetch into tools/web-app-toolchain/store"
  for app in "${web_app_locks[@]}"; do
    work=$(mktemp -d)
    cp "$app/package.json" "$app/pnpm-lock.yaml" "$work/"
    (cd "$work" && node "$root/tools/web-app-toolchain/node_modules/pnpm/bin/pnpm.cjs" fetch \
      --store-dir "$store" --ignore-scripts --ignore-pnpmfile \
      --config.manage-package-manager-versions=false --reporter append-only >/dev/null)
    rm -rf "$work"
  done
  printf '%s' "$stamp_text" > "$store/.kavro-lock-stamp"
fi
