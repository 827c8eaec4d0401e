#!/usr/bin/env bash
# Runs page test files in headless Chromium. Installs the pinned npm packages first when they
# are missing (the only step that needs the registry); with --install-only it stops there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if [ "${1:-}" = "--install-only" ]; then
  exit 0
fi
exec node --test --test-concurrency=1 "$@"
