#!/usr/bin/env bash
# Runs page test files in headless Chromium. Installs the pinned npm packages first when they
# are missing (the only step that needs the registry); with --install-only it stops there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
# Every pinned package must be there: a checkout that gained one since the last install installs again.
missing="$(node -e "const fs = require('fs'); const deps = Object.keys(require('./package.json').dependencies || {});
  console.log(deps.filter((d) => !fs.existsSync('node_modules/' + d + '/package.json')).join(' '))")"
if [ -n "$missing" ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if [ "${1:-}" = "--install-only" ]; then
  exit 0
fi
exec node --test --test-concurrency=1 "$@"
