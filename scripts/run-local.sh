#!/usr/bin/env bash
# Installs what is missing, builds, and runs the local stack: for now the
# database server front on its embedded storage under .kavro-local/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
# The local stack runs an optimised build, in a folder of its own so it does
# not take turns with the test command's quick build.
KAVRO_BUILD_TYPE="${KAVRO_BUILD_TYPE:-RelWithDebInfo}" KAVRO_BUILD_DIR="${KAVRO_BUILD_DIR:-build-local}" scripts/build.sh

state=.kavro-local
mkdir -p "$state"
chmod 700 "$state"
# No built-in password: one is made on first run and kept beside the data.
pass_file="$state/db-password"
if [ -n "${SURREAL_PASS:-}" ]; then
  printf '%s' "$SURREAL_PASS" > "$pass_file"
elif [ ! -s "$pass_file" ]; then
  (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$pass_file")
fi
chmod 600 "$pass_file"

bind="${SURREAL_BIND:-127.0.0.1:8000}"
user="${SURREAL_USER:-root}"
echo "Database server: http://$bind (storage $state/db, user $user, password in $pass_file)"
SURREAL_PASS="$(cat "$pass_file")" exec tools/surreal/surreal start --bind "$bind" --user "$user" --log "${SURREAL_LOG:-info}" "surrealkv://$PWD/$state/db"
