#!/usr/bin/env bash
# Installs what is needed, builds, and starts the launcher against the local demo backend.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
if [ ! -x build/src/shell/tolvane ]; then
  echo "Built. The launcher window is not part of this build yet."
  exit 0
fi
exec bash scripts/launch-demo.sh
