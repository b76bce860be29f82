#!/usr/bin/env bash
# Upload benchmark: a proposal's attachments (the ZIP benchmark's data sets, 200 MB and 1 GB)
# built, signed, checked and uploaded by the helper's own path without COM (uploadbench),
# against the same work done by stock tools in the same run:
#   zip -6 (inner archive), openssl dgst -sha1 -sign, zip -6 (outer archive), unzip -t,
#   curl --data-binary with the client certificate.
# Both upload to the tender site stand-in (tests/tendersite/tender_site.py) on a loopback port,
# which requires the client certificate. Whole programs are timed with /usr/bin/time -v
# (elapsed, user+system CPU, peak resident memory); the pipeline's figures are the sums of its
# steps (peak: the largest step). Rounds alternate ours and theirs; the table shows medians.
# The package our upload delivered (as the site received it) is then checked independently:
# unzip -t and Python's zipfile on both archives, openssl dgst -sha1 -verify over internal.zip,
# and bhverify.
#
# Usage: bench/upload/run.sh [GEN_ATTACHMENTS_PY]   (or set GEN_ATTACHMENTS; by default the
#   shared folder's generator beside this checkout, ../shared/bench/gen-attachments.py)
#   RUNS=3              rounds per set
#   SIZES="200 1000"    sizes of the attachment sets in MB (seed 42), in one run
#   BENCH_DIR=build/bench   build and data folder (data is never committed)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
gen=${1:-${GEN_ATTACHMENTS:-$top/../shared/bench/gen-attachments.py}}
runs=${RUNS:-3}
sizes=${SIZES:-${TOTAL_MB:-200 1000}}
bdir=${BENCH_DIR:-$top/build/bench}

for tool in zip unzip curl openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done

cmake -S "$top" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBIDHAVEN_BENCH=ON -DBIDHAVEN_TESTS=OFF >/dev/null
cmake --build "$bdir" --parallel 2 --target uploadbench bhverify >"$bdir/uploadbench-build.log" 2>&1 ||
  { tail -30 "$bdir/uploadbench-build.log" >&2; exit 1; }
bench="$bdir/bin/uploadbench"

work="$bdir/upload-work"
rm -rf "$work"
mkdir -p "$work/pki" "$work/site" "$work/root" "$work/pipe"
export BIDHAVEN_ROOT="$work/root"

# Test certificates: a root, the server's certificate for 127.0.0.1, the vendor's client certificate.
pki="$work/pki"
printf '[req]\ndistinguished_name = dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n[server]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n[client]\nextendedKeyUsage=clientAuth\n' > "$pki/ext.cnf"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Bench Root' -keyout "$pki/root.key" -out "$pki/root.pem" \
  -config "$pki/ext.cnf" -extensions ca 2>/dev/null
for who in server vendor; do
  subj=$([ $who = server ] && echo '/CN=localhost' || echo '/O=Vendor Ltd/CN=Dana Vendor')
  openssl req -new -newkey rsa:2048 -nodes -subj "$subj" -keyout "$pki/$who.key" -out "$pki/$who.csr" 2>/dev/null
  openssl x509 -req -days 2 -in "$pki/$who.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -set_serial 0x5EED$RANDOM \
    -extfile "$pki/ext.cnf" -extensions "$([ $who = server ] && echo server || echo client)" -out "$pki/$who.pem" 2>/dev/null
done
serial=$(openssl x509 -in "$pki/vendor.pem" -noout -serial | cut -d= -f2)
export SSL_CERT_FILE="$pki/root.pem"
"$bench" import "$pki/vendor.pem" "$pki/vendor.key" bench-passphrase

# The site, answering the approval's Id; stopped when this script ends.
id=A-2026-0042
echo "{\"/upload\": {\"body\": \"$id\"}}" > "$work/site/routes.json"
coproc SITE { python3 "$top/tests/tendersite/tender_site.py" --dir "$work/site" --cert "$pki/server.pem" \
  --key "$pki/server.key" --client-ca "$pki/root.pem"; }
trap 'kill $SITE_PID 2>/dev/null || true' EXIT
read -r _ port <&"${SITE[0]}"
url="https://127.0.0.1:$port/upload"

# measure NAME COMMAND...: one timed run in the data folder, appended to the results.
measure() {
  local name=$1
  shift
  (cd "$data" && /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt") || {
    echo "run.sh: $name failed:" >&2; cat "$work/err.txt" "$work/out.txt" >&2; exit 1; }
  python3 - "$work/time.txt" "$name" >> "$results" <<'EOF'
import re, sys
t = open(sys.argv[1]).read()
def f(k): return re.search(re.escape(k) + r': (.*)', t).group(1).strip()
h, m, s = ([0, 0] + f('Elapsed (wall clock) time (h:mm:ss or m:ss)').split(':'))[-3:]
wall = int(h) * 3600 + int(m) * 60 + float(s)
cpu = float(f('User time (seconds)')) + float(f('System time (seconds)'))
print(f"{sys.argv[2]}\t{wall}\t{cpu}\t{int(f('Maximum resident set size (kbytes)'))}")
EOF
}

# check_package FILE: the independent checks of a delivered package.
check_package() {
  local pkg=$1 c="$work/check"
  rm -rf "$c" && mkdir -p "$c"
  unzip -tqq "$pkg" >/dev/null || { echo "run.sh: unzip -t refuses our package" >&2; exit 1; }
  (cd "$c" && unzip -qq "$pkg") && unzip -tqq "$c/internal.zip" >/dev/null ||
    { echo "run.sh: unzip -t refuses our inner archive" >&2; exit 1; }
  python3 -c 'import sys, zipfile
for f in sys.argv[1:]:
    bad = zipfile.ZipFile(f).testzip()
    assert bad is None, f + ": " + str(bad)' "$pkg" "$c/internal.zip" || { echo "run.sh: zipfile refuses our package" >&2; exit 1; }
  openssl x509 -inform DER -in "$c/certificate.cer" -pubkey -noout > "$c/pub.pem"
  openssl dgst -sha1 -verify "$c/pub.pem" -signature "$c/signatory.sgn" "$c/internal.zip" >/dev/null ||
    { echo "run.sh: openssl does not verify our signature" >&2; exit 1; }
  "$bdir/bin/bhverify" --id "$id" "$pkg" >/dev/null || { echo "run.sh: bhverify refuses our package" >&2; exit 1; }
  echo "  our package passes unzip -t, zipfile, openssl dgst -sha1 -verify and bhverify" >&2
}

for total_mb in $sizes; do
# Data: shared with the ZIP benchmark, generated once per size and seed.
data="$bdir/zip-data/attachments-${total_mb}mb-seed42"
if [ ! -f "$data.done" ]; then
  [ -f "$gen" ] || { echo "run.sh: no $gen; give the path of gen-attachments.py (argument or GEN_ATTACHMENTS)" >&2; exit 2; }
  rm -rf "$data"
  mkdir -p "$(dirname "$data")"
  python3 "$gen" "$data" --total-mb "$total_mb" --seed 42 >/dev/null
  touch "$data.done"
fi
mapfile -t files < <(cd "$data" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
bytes=$(cd "$data" && cat "${files[@]}" | wc -c)

results="$work/results-$total_mb.tsv"
: > "$results"
p="$work/pipe"
printf '<p>approval</p>' > "$p/FILE$id.html"; printf '<approval/>' > "$p/FILE$id.xml"; printf '{}' > "$p/FILE$id.json"
openssl x509 -in "$pki/vendor.pem" -outform DER -out "$p/certificate.cer"

cat "${files[@]/#/$data/}" > /dev/null  # warm the page cache for every tool alike
echo "upload bench: $bytes bytes in ${#files[@]} files, $runs rounds" >&2
for ((r = 1; r <= runs; r++)); do
  echo "  round $r/$runs" >&2
  rm -rf "$work/site/requests"/*  # the site keeps every body: ours is the round's first
  measure "uploadbench" "$bench" upload "$data" "$url" "$serial" bench-passphrase
  grep -qx "$id" "$work/out.txt" || { echo "run.sh: the site did not answer the Id" >&2; exit 1; }
  cp "$work/err.txt" "$work/ours-err.txt"
  rm -f "$p/internal.zip" "$p/outer.zip"
  measure "zip -6 inner" bash -c 'zip -q -6 -j "$0" "$1"/FILE* "${@:2}"' "$p/internal.zip" "$p" "${files[@]}"
  measure "openssl dgst -sha1 -sign" openssl dgst -sha1 -sign "$pki/vendor.key" -out "$p/signatory.sgn" "$p/internal.zip"
  measure "zip -6 outer" sh -c 'cd "$0" && zip -q -6 outer.zip certificate.cer internal.zip signatory.sgn' "$p"
  measure "unzip -t" unzip -tqq "$p/outer.zip"
  measure "curl --data-binary" curl -sS --fail --cacert "$pki/root.pem" --cert "$pki/vendor.pem" --key "$pki/vendor.key" \
    -H 'Content-Type:' --data-binary "@$p/outer.zip" "$url"
done

ours_pkg=$(ls "$work/site/requests"/*.body | head -1)
check_package "$ours_pkg"
python3 - "$results" "$bytes" "${#files[@]}" "$(stat -c %s "$p/outer.zip")" "$(stat -c %s "$ours_pkg")" \
  "$(sed -n 's/^progress: //p' "$work/ours-err.txt")" <<'EOF'
import statistics, sys
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
steps = ["zip -6 inner", "openssl dgst -sha1 -sign", "zip -6 outer", "unzip -t", "curl --data-binary"]
def med(name, col): return statistics.median(float(r[col]) for r in rows if r[0] == name)
ours = {c: med("uploadbench", c) for c in (1, 2, 3)}
pipe = {1: sum(med(s, 1) for s in steps), 2: sum(med(s, 2) for s in steps), 3: max(med(s, 3) for s in steps)}
print(f"\n{int(sys.argv[2]):,} bytes of attachments in {sys.argv[3]} files; stock outer archive {int(sys.argv[4]):,} bytes")
print(f"{'':<28}{'wall s':>9}{'CPU s':>9}{'peak MB':>10}")
for s in steps:
    print(f"{'  ' + s:<28}{med(s, 1):>9.2f}{med(s, 2):>9.2f}{med(s, 3) / 1024:>10.0f}")
print(f"{'stock pipeline':<28}{pipe[1]:>9.2f}{pipe[2]:>9.2f}{pipe[3] / 1024:>10.0f}")
print(f"{'uploadbench (ours)':<28}{ours[1]:>9.2f}{ours[2]:>9.2f}{ours[3] / 1024:>10.0f}")
print(f"{'ratio ours / stock':<28}{ours[1] / pipe[1]:>8.2f}x{ours[2] / pipe[2]:>8.2f}x")
ok = lambda b: 'met' if b else 'MISSED'
att_mb = int(sys.argv[2]) / 2**20
ours_size, stock_size = int(sys.argv[5]), int(sys.argv[4])
limit_mb = 64 + 0.05 * int(sys.argv[2]) / 2**20
print(f"package: ours {ours_size:,} bytes, {ours_size / stock_size - 1:+.2%} against the stock pipeline's")
print(f"progress of our last round: {sys.argv[6]}")
print(f"\ngoals: wall ratio <= 0.4: {ok(ours[1] <= 0.4 * pipe[1])}; "
      f"peak <= 64 MiB + 5% of attachments ({ours[3] / 1024:.0f} MB vs {limit_mb:.0f} MB): {ok(ours[3] / 1024 <= limit_mb)}; "
      f"package within 3%: {ok(ours_size <= 1.03 * stock_size)}")
EOF
done
