#!/usr/bin/env bash
# The loader's main job against the local demo site, start to finish:
#   bash tools/demo.sh <builddir>
# Packs the demo viewer as a signed server archive, serves it with our file
# server on 127.0.0.1:5798, tags a copy of the loader for the network
# "localhost" and runs it twice: the first run downloads, installs and starts
# the viewer, the second only asks for the version and starts it again.
# Runs without a terminal or display; set KEEP=1 to keep the scratch folder.
set -euo pipefail

build=${1:?usage: bash tools/demo.sh <builddir>}
build=$(cd "$build" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
port=5798

# No display: Qt draws off screen, and nothing on this path opens a modal box.
if [[ -z ${DISPLAY:-} ]]; then export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}; fi
export LANG=${LANG:-C.UTF-8}

# The file server exists only as our test peer; build it when the build left it out.
peer=$build/tests/peers/fssrv_peer
if [[ ! -x $peer ]]; then
  echo "== Building the file-server peer"
  cmake -S "$src" -B "$build" -DBUILD_TESTING=ON >/dev/null
  cmake --build "$build" --target fssrv_peer >/dev/null
fi
for f in "$build/tolvarloader" "$build/tools/tagtool" "$build/tools/pack_viewer" \
         "$build/tools/demo_viewer" "$peer"; do
  [[ -x $f ]] || { echo "missing $f (build first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvar-demo.XXXXXX")
peer_pid=
cleanup() {
  if [[ -n $peer_pid ]]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  if [[ ${KEEP:-0} == 1 ]]; then echo "(scratch folder kept: $work)"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Private settings for the demo: the site's system file carries the public key
# the loader checks the archive with.
export XDG_CONFIG_HOME=$work/home-config XDG_CONFIG_DIRS=$work/etc-xdg
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CONFIG_DIRS/HalcyraPacs" "$work/keys"

echo "== Site key: openssl genpkey -algorithm ed25519; openssl pkey -pubout"
openssl genpkey -algorithm ed25519 -out "$work/keys/site.pem" 2>/dev/null
openssl pkey -in "$work/keys/site.pem" -pubout -out "$work/keys/site.pub" 2>/dev/null
key_line=$(sed -n 2p "$work/keys/site.pub")
printf '[StartupSettings]\nviewer_signing_key=%s\n' "$key_line" \
  >"$XDG_CONFIG_DIRS/HalcyraPacs/TolvarViewer.ini"

echo "== Packing the demo viewer as version 4.12.1 (signed with openssl pkeyutl -sign -rawin)"
htdocs=$work/server/srv/www/htdocs
"$build/tools/pack_viewer" --viewer "$build/tools/demo_viewer" --out "$htdocs" \
  --version 4.12.1 --sign "$work/keys/site.pem"
ln -s . "$htdocs/ohnegl" # the raster-mode directory serves the same files
ls -l "$htdocs" | sed 's/^/   /'

echo "== Starting the file server on 127.0.0.1:$port"
"$peer" --root "$work/server" --port "$port" --log "$work/server.log" >"$work/peer.out" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do
  [[ -s $work/peer.out ]] && break
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -qx "$port" "$work/peer.out" 2>/dev/null; then
  echo "the file server did not start:" >&2
  cat "$work/peer.out" >&2
  exit 1
fi

loader=$work/tolvarloader
tag="-netz localhost -noiplookup -cachedir $work/cachebase"
echo "== Tagging a copy of the loader: \"$tag\""
"$build/tools/tagtool" "$build/tolvarloader" "$loader" "$tag"

run() { # run <n>
  local n=$1 report=$work/viewer-$1.txt
  : >"$work/server.log"
  echo
  echo "== Run $n: $loader"
  DEMO_VIEWER_REPORT=$report "$loader" </dev/null >"$work/loader-$n.out" 2>&1 &
  local pid=$! rc=0
  for _ in $(seq 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    echo "   the loader did not finish within 60 s" >&2
    cat "$work/loader-$n.out" >&2
    return 1
  fi
  wait "$pid" || rc=$?
  echo "   loader exit code $rc; what it logged:"
  grep -E 'Version|SVN|Datei|Signatur|signatur|installiert|Update|Tag ' "$work/loader-$n.out" | sed 's/^/     /' || true
  echo "   files the loader fetched from the server:"
  grep '^request 403' "$work/server.log" | awk '{print "     " $3 "/" $4}' || true
  for _ in $(seq 200); do [[ -s $report ]] && break; sleep 0.05; done
  if [[ -s $report ]]; then
    echo "   the viewer reported:"
    sed 's/^/     /' "$report"
  else
    echo "   the viewer did not start; loader output:" >&2
    cat "$work/loader-$n.out" >&2
    return 1
  fi
}

run 1
run 2
echo
echo "== Cache directory $work/cachebase/cache:"
(cd "$work/cachebase/cache" && ls -l && echo "   updateversion.txt: $(cat updateversion.txt)") | sed 's/^/   /'
echo "== Done."
