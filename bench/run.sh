#!/usr/bin/env bash
# Runs every benchmark at full size with interleaved rounds (ours and each
# peer in turn) and prints one table of medians, each row with its peer.
# Needs a built tree and root (the benchmarks make private network
# namespaces); talks only to loopback.
#   bash bench/run.sh [BUILD_DIR]        (default: build)
# PAIRS=N sets the rounds of the long figures (default 5), XJF_PAIRS the
# rounds of the slow tar xjf peer inside them (default: all), START_PAIRS
# those of the cached start (default 61), DOWNLOAD_PAIRS those of the two
# downloads (default 15: one round takes a second or two, and a rate spreads
# more from round to round than an update's time); UPDATE_MB, FSSRV_MB and HTTP_MB the
# sizes of the update archives (default 100), the file-server download (300)
# and the HTTP download (256); SCAN_PAIRS the rounds of the process-list
# figure (default 3) and SCAN_OTHER another build's tolvarloader to time
# beside ours there (the build before a change); ONLY a list of the
# benchmarks to run (names as in the list below). The raw output of every program is kept in $OUT
# (default: a new directory below /tmp).
set -uo pipefail
BUILD=${1:-build}
PAIRS=${PAIRS:-5}
XJF_PAIRS=${XJF_PAIRS:-$PAIRS}
START_PAIRS=${START_PAIRS:-61}
DOWNLOAD_PAIRS=${DOWNLOAD_PAIRS:-15}
SCAN_PAIRS=${SCAN_PAIRS:-3}
SCAN_OTHER=${SCAN_OTHER:-}
UPDATE_MB=${UPDATE_MB:-100}
FSSRV_MB=${FSSRV_MB:-300}
HTTP_MB=${HTTP_MB:-256}
ONLY=${ONLY:-}
OUT=${OUT:-$(mktemp -d /tmp/bench-run.XXXXXX)}
mkdir -p "$OUT"
B="$BUILD/bench"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
export TOLVAR_BUILD_DIR=$(cd "$BUILD" && pwd)

for p in bench_fssrv_download bench_http_download bench_cached_start bench_full_update \
  bench_web_update bench_process_scan bare_qapplication bare_qapplication_return bare_qapplication_launch \
  stamp_viewer; do
  if [[ ! -x "$B/$p" ]]; then
    echo "run.sh: $B/$p is not built (cmake --build $BUILD)" >&2
    exit 2
  fi
done

# name, time limit in seconds, command
runs=(
  "fssrv_download 600 $B/bench_fssrv_download --size $FSSRV_MB --pairs $DOWNLOAD_PAIRS"
  "http_download 600 $B/bench_http_download --mb $HTTP_MB --pairs $DOWNLOAD_PAIRS"
  "cached_start 600 $B/bench_cached_start --pairs $START_PAIRS"
  "full_update 1800 $B/bench_full_update --mb $UPDATE_MB --pairs $PAIRS --xjf-pairs $XJF_PAIRS"
  "web_update 1800 $B/bench_web_update --mb $UPDATE_MB --pairs $PAIRS --xjf-pairs $XJF_PAIRS"
  "process_scan 1200 $B/bench_process_scan --pairs $SCAN_PAIRS${SCAN_OTHER:+ --other $SCAN_OTHER}"
)
load() { cut -d' ' -f1 /proc/loadavg; }
t0=$(date +%s)
for r in "${runs[@]}"; do
  read -r name limit cmd <<<"$r"
  [[ -z "$ONLY" || " $ONLY " == *" $name "* ]] || continue
  s=$(date +%s)
  before=$(load)
  echo "== $name ($cmd)" >&2
  # shellcheck disable=SC2086
  timeout "$limit" $cmd >"$OUT/$name.out" 2>"$OUT/$name.err"
  rc=$?
  echo "$name $before $(load)" >>"$OUT/load"
  echo "   exit $rc after $(($(date +%s) - s)) s" >&2
  [[ $rc -eq 0 ]] || echo "FAILED $name exit $rc (see $OUT/$name.err)" >>"$OUT/failed"
done

cores=$(nproc)
mem=$(awk '/MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo)
echo
echo "Machine: $cores cores, $mem GiB; rounds: $PAIRS (tar xjf rows: $XJF_PAIRS, cached start: $START_PAIRS, downloads: $DOWNLOAD_PAIRS); sizes: update archives $UPDATE_MB MB, downloads $FSSRV_MB and $HTTP_MB MiB; total $(($(date +%s) - t0)) s"
echo "Load (1-minute average before and after each benchmark): $(awk '{printf "%s%s %s-%s", (NR > 1 ? ", " : ""), $1, $2, $3}' "$OUT/load")"
echo "Wall-clock times and download rates (MB/s of MiB); ratio is ours/peer: of the time"
echo "(lower is better), of the rate for the MB/s rows (higher is better). Guard: the ratio"
echo "a row must keep; '-' marks a row shown for comparison only."
cat "$OUT"/*.out | awk -F'\t' '
function median(s, n,   a, i, j, t) {
  n = split(s, a, " ")
  for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  lo = a[1]; hi = a[n]
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function show(secs, kind, payload) {
  if (kind == "rate") return sprintf("%.0f MB/s", payload / 1048576 / secs)
  if (secs < 1) return sprintf("%.1f ms", secs * 1000)
  return sprintf("%.2f s", secs)
}
function cell(s, kind, payload,   m, a, b) {
  m = median(s)
  if (kind == "rate") { a = show(hi, kind, payload); b = show(lo, kind, payload) }
  else { a = show(lo, kind, payload); b = show(hi, kind, payload) }
  sub(/ MB\/s| ms| s/, "", a)
  return sprintf("%s (%s-%s)", show(m, kind, payload), a, b)
}
# "<=1.10", ">=0.90": yes or no; "-": no guard.
function met(guard, ratio) {
  if (guard == "-" || guard == "") return "-"
  if (guard ~ /^<=/) return ratio <= substr(guard, 3) + 0 ? "yes" : "no"
  if (guard ~ /^>=/) return ratio >= substr(guard, 3) + 0 ? "yes" : "no"
  return "?"
}
$1 == "RESULT" {
  key = $2
  if (!(key in seen)) { seen[key] = 1; order[++nk] = key }
  kind[key] = $7; pay[key] = $6; fig[key] = $8; pname[key] = $9; guard[key] = $10
  if ($3 == "ours") { ours[key] = ours[key] " " $4; orss[key] = orss[key] " " $5 }
  else { peer[key] = peer[key] " " $4; prss[key] = prss[key] " " $5 }
}
END {
  printf "| figure | peer | ours (median, min-max) | peer (median, min-max) | ratio | guard | met | peak RSS / payload |\n"
  printf "|---|---|---|---|---|---|---|---|\n"
  for (i = 1; i <= nk; i++) {
    k = order[i]
    mo = median(ours[k]); mp = median(peer[k])
    ratio = (kind[k] == "rate") ? mp / mo : mo / mp
    if (pay[k] > 0) rss = sprintf("%.2f (peer %.2f)", median(orss[k]) * 1024 / pay[k], median(prss[k]) * 1024 / pay[k])
    else rss = sprintf("%.0f MB (peer %.0f MB)", median(orss[k]) / 1024, median(prss[k]) / 1024)
    g = guard[k]; gsub(/<=/, "≤ ", g); gsub(/>=/, "≥ ", g)
    pn = pname[k]; gsub(/\|/, "\\|", pn) # a pipeline is no table border
    printf "| %s | %s | %s | %s | %.2f | %s | %s | %s |\n", fig[k], pn, cell(ours[k], kind[k], pay[k]), cell(peer[k], kind[k], pay[k]), ratio, g, met(guard[k], ratio), rss
  }
}'
if [[ -f "$OUT/failed" ]]; then
  echo
  cat "$OUT/failed"
  exit 1
fi
