#!/usr/bin/env bash
# Round trips through the extension and the native host in headless Chromium and Firefox ESR,
# timed inside the page (performance.now() around the Promise): a small call
# (UpdateAttachmentInfos("[]"), 200 times) and LoadProposal of a 5 MB draft. Goals: a small
# call at most 5 ms median in each browser, the 5 MB draft at most 150 ms.
# Uses build/release (scripts/build) unless BUILD names another tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build/release}
for browser in chromium firefox; do
  node "$top/tests/browsers/run.mjs" --browser "$browser" --build "$build" --case bench | grep '^BENCH\|^FAIL'
done
