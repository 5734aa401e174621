#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR with the prefix a package uses, and checks the tree as
# a desktop would see it: every file in its place and nothing else in bin/, the menu entry, the
# AppStream file and the manual page accepted by their validators without a warning, and the
# installed program answering --help; the systemd user unit accepted by systemd-analyze, and its
# command line, run as the unit runs it, ending cleanly on SIGTERM with every row in the history.
# Then the Debian package made from the same build, which lintian must accept without an error or
# a warning.
#   tests/packaging/install_tree_test.sh BUILD_DIR
set -euo pipefail

buildDir=${1:?usage: install_tree_test.sh BUILD_DIR}
appId=io.github.kestrova.Kestrova
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in desktop-file-validate appstreamcli groff cpack dpkg-shlibdeps lintian systemd-analyze; do
  command -v "$tool" >/dev/null || {
    echo "install_tree_test: $tool is missing; run scripts/install-deps" >&2
    exit 1
  }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The installed program reads its settings at start; never the user's.
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
DESTDIR="$scratch/root" cmake --install "$buildDir" --prefix /usr >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
}
root=$scratch/root/usr

# --- The files -------------------------------------------------------------------------------
expected=(
  bin/kestrova bin/kestrova-barrage-server bin/kestrova-config-server bin/kestrova-scan
  "share/applications/$appId.desktop"
  "share/metainfo/$appId.metainfo.xml"
  "share/icons/hicolor/scalable/apps/$appId.svg"
  share/man/man1/kestrova.1.gz
  share/doc/kestrova/copyright
  share/doc/kestrova/changelog.gz
  share/lintian/overrides/kestrova
  lib/systemd/user/kestrova-headless.service
)
for size in 16 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/$appId.png")
done
for file in "${expected[@]}"; do
  [[ -f "$root/$file" ]] || fail "$file is not installed"
done
for program in "$root"/bin/*; do
  [[ -x "$program" ]] || fail "${program#"$root"/} is not executable"
done
# Only what a user runs: the build's helpers (the skin generator) stay out.
installedPrograms=$(find "$root/bin" -mindepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')
[[ "$installedPrograms" == "kestrova kestrova-barrage-server kestrova-config-server kestrova-scan " ]] ||
  fail "bin/ holds: $installedPrograms"
# A PNG named for a size must be that size, or the icon theme scales it blurred.
for size in 16 32 48 64 128 256; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/$appId.png"
  [[ -f "$png" ]] || continue
  dimensions=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
  [[ "$dimensions" == "${size}x${size}" ]] || fail "the ${size}x${size} icon is $dimensions"
done

# --- The menu entry ----------------------------------------------------------------------------
desktop="$root/share/applications/$appId.desktop"
if [[ -f "$desktop" ]]; then
  output=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $output"
  [[ -z "$output" ]] || fail "desktop-file-validate: $output"
  # Without options the program would try a server that is gone; the menu must not.
  grep -qx 'Exec=kestrova --live --room 288016' "$desktop" || fail "the menu entry's Exec line"
  grep -qx "Icon=$appId" "$desktop" || fail "the menu entry's icon"
  # Qt's xcb plugin names the window's class after the application name, "kestrova".
  grep -qx 'StartupWMClass=kestrova' "$desktop" || fail "the menu entry's StartupWMClass"
fi

# --- AppStream -------------------------------------------------------------------------------
# validate-tree also checks the metainfo against the desktop entry and the icons beside it.
output=$(appstreamcli validate-tree --no-net "$scratch/root" 2>&1) || fail "appstreamcli validate-tree: $output"
metainfo="$root/share/metainfo/$appId.metainfo.xml"
if [[ -f "$metainfo" ]]; then
  output=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $output"
  # The version in the metainfo's newest release is the one the build says.
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$buildDir/CMakeCache.txt")
  grep -q "<release version=\"$version\"" "$metainfo" || fail "no release $version in the metainfo"
fi

# --- The manual page ---------------------------------------------------------------------------
if [[ -f "$root/share/man/man1/kestrova.1.gz" ]]; then
  man="$scratch/kestrova.1"
  gzip -dc "$root/share/man/man1/kestrova.1.gz" >"$man"
  output=$(groff -man -Tutf8 -ww -z "$man" 2>&1) || fail "groff: $output"
  [[ -z "$output" ]] || fail "groff: $output"
  # Every option the program offers is in the manual page.
  while read -r option; do
    grep -qF -- "${option//-/\\-}" "$man" || fail "the manual page lacks $option"
  done < <(QT_QPA_PLATFORM=offscreen "$root/bin/kestrova" --help | grep -oE '^ +(-[a-zA-Z], )?--[a-z-]+' |
    sed -E 's/^ +(-[a-zA-Z], )?//')
fi

# --- The installed program -------------------------------------------------------------------
QT_QPA_PLATFORM=offscreen "$root/bin/kestrova" --help >"$scratch/help.txt" 2>&1 ||
  fail "installed kestrova --help: exit $?: $(cat "$scratch/help.txt")"
grep -q -- '--live' "$scratch/help.txt" || fail "installed kestrova --help says nothing of --live"

# --- Always on: the systemd user unit -----------------------------------------------------------
unit="$root/lib/systemd/user/kestrova-headless.service"
if [[ -f "$unit" ]]; then
  execStart=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ "$execStart" == '/usr/bin/kestrova --headless $KESTROVA_OPTIONS' ]] ||
    fail "the unit's ExecStart: $execStart"
  # systemd-analyze checks that the program exists and the manual page the unit names: both as
  # installed here, under the scratch root.
  mkdir -p "$scratch/rundir" && chmod 700 "$scratch/rundir"
  verifyUnit="$scratch/verify/kestrova-headless.service"
  mkdir -p "$scratch/verify" "$scratch/man/man1"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/bin/|" "$unit" >"$verifyUnit"
  gzip -dc "$root/share/man/man1/kestrova.1.gz" >"$scratch/man/man1/kestrova.1"
  output=$(XDG_RUNTIME_DIR=$scratch/rundir MANPATH=$scratch/man \
    systemd-analyze --user verify "$verifyUnit" 2>&1) || fail "systemd-analyze verify: $output"
  [[ -z "$output" ]] || fail "systemd-analyze verify: $output"

  # The unit's command line as systemd runs it (KESTROVA_OPTIONS split into words), against a
  # local server: SIGTERM ends it cleanly, and the history holds every row it listed.
  barrageLog=$scratch/barrage.log
  "$root/bin/kestrova-barrage-server" --listen 127.0.0.1:0 --rockets 5 --rocket-rate 20 \
    --giftbox-share 1 --linger 60 >"$barrageLog" 2>&1 &
  barragePid=$!
  for _ in $(seq 100); do grep -q '^listening' "$barrageLog" && break; sleep 0.1; done
  address=$(sed -n 's/^listening //p' "$barrageLog")
  KESTROVA_OPTIONS="--room 9999 --barrage-server $address --history $scratch/unit.sqlite --log-rows"
  # shellcheck disable=SC2086 # split into words, as systemd splits an unquoted $VARIABLE
  eval "set -- ${execStart#/usr/bin/kestrova }"
  "$root/bin/kestrova" "$@" >"$scratch/unit-rows.txt" 2>"$scratch/unit-status.txt" &
  programPid=$!
  for _ in $(seq 200); do (($(wc -l <"$scratch/unit-rows.txt") >= 5)) && break; sleep 0.1; done
  kill -TERM "$programPid"
  programExit=0
  wait "$programPid" || programExit=$?
  kill "$barragePid" 2>/dev/null || true
  wait "$barragePid" 2>/dev/null || true
  [[ "$programExit" == 0 ]] || fail "the unit's command line ended with $programExit on SIGTERM: $(cat "$scratch/unit-status.txt")"
  listed=$(wc -l <"$scratch/unit-rows.txt")
  kept=$("$root/bin/kestrova" history --history "$scratch/unit.sqlite" --format tsv | wc -l)
  [[ "$listed" == 5 && "$kept" == 5 ]] || fail "the unit's run listed $listed rows and kept $kept"
fi

# --- The changelog -----------------------------------------------------------------------------
changelog="$root/share/doc/kestrova/changelog.gz"
if [[ -f "$changelog" ]]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$buildDir/CMakeCache.txt")
  gzip -dc "$changelog" | head -n1 | grep -qF "kestrova ($version)" ||
    fail "the changelog's newest entry is not $version"
fi

# --- The Debian package ------------------------------------------------------------------------
if cpack --config "$buildDir/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1; then
  debs=("$scratch"/package/*.deb)
  if [[ -f "${debs[0]}" ]]; then
    # Errors and warnings fail; lintian's informational tags are a reviewer's call.
    output=$(lintian --fail-on error,warning "${debs[0]}" 2>&1) || fail "lintian: $output"
    # lintian says nothing of a package whose overrides it did not read; the tree's must be used.
    output=$(lintian --show-overrides "${debs[0]}" 2>&1)
    grep -q '^O: kestrova: no-manual-page' <<<"$output" || fail "lintian did not use the overrides"
  else
    fail "cpack made no .deb"
  fi
else
  fail "cpack: $(cat "$scratch/cpack.log")"
fi

if ((failures > 0)); then
  echo "install_tree_test: $failures failure(s)" >&2
  exit 1
fi
echo "install_tree_test: the installed tree is complete and valid"
