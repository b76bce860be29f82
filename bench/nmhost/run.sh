#!/usr/bin/env bash
# Round trips through the extension and the native host in headless Chromium and Firefox ESR,
# timed inside the page (performance.now() around the Promise): a small call
# (UpdateAttachmentInfos("[]"), 200 times) and LoadProposal of a 5 MB draft, of three kinds: one
# letter repeated, many item lines, random text (long texts travel deflated when they deflate
# well). Goals: a small call at most 5 ms median in each browser, the 5 MB draft at most 150 ms.
# Beside them, the same calls through the NPAPI plug-in in npbrowser (synchronous, timed the
# same way; the repeated letter). Last, the browsers' own floor in its two hops: the same 5 MB
# carried from a native host that only writes ready parts to an extension's background, and from
# the background to a page (floor/). Then the host's peak memory for large requests and a large
# reply against their size (memory.py).
# Uses build/release (scripts/build) unless BUILD names another tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build/release}

# npbrowser: a private machine root with the helper and the plug-in registered, the bench
# page's folder allowed to start the plug-in, and scripted file dialogs.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
export BIDHAVEN_ROOT="$work/root" HOME="$work/home" BIDHAVEN_UI=scripted
export BIDHAVEN_UI_SCRIPT="$work/dialogs.jsonl" BIDHAVEN_UI_TRANSCRIPT="$work/transcript.jsonl"
mkdir -p "$BIDHAVEN_ROOT" "$HOME"
"$build/bin/bhhelperreg" register --user "$build/lib/libKel.Bidhaven.WebPagePlugin.so" >/dev/null
npgate=$(realpath "$build/lib/npgate.so")
"$build/bin/bhreg" set 'HKCU\Software\MozillaPlugins\@bidhaven.example/npgate' Path REG_SZ "$npgate"
mkdir -p "$BIDHAVEN_ROOT$(dirname "$npgate")"
printf 'file://%s/\n' "$top/bench/nmhost" > "$BIDHAVEN_ROOT$(dirname "$npgate")/npgate.config"
{
  printf '{"dialog":"file-save","answer":"%s"}\n' "$work/draft"
  for _ in 1 2 3 4 5; do printf '{"dialog":"file-open","answer":"%s"}\n' "$work/draft.tender"; done
} > "$BIDHAVEN_UI_SCRIPT"
"$build/bin/npbrowser" --timeout 300 "$top/bench/nmhost/npbrowser.html" | grep '^\(\[[a-z]*\] \)\?\(BENCH\|FAIL\)' | sed 's/^\[[a-z]*\] //'
)

for browser in chromium firefox; do
  node "$top/tests/browsers/run.mjs" --browser "$browser" --build "$build" --case bench | grep '^BENCH\|^FAIL'
done
for browser in chromium firefox; do
  node "$top/bench/nmhost/floor/floor.mjs" "$browser" | grep '^BENCH'
done
python3 "$top/bench/nmhost/memory.py" "$build"
