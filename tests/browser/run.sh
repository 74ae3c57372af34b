#!/usr/bin/env bash
# Runs the real-browser end-to-end test: bash tests/browser/run.sh <build folder>
# Installs playwright-core from package-lock.json when node_modules is missing; it never
# downloads a browser (the test drives /usr/bin/chromium).
set -euo pipefail
build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
exec node switcher_test.mjs "$build"
