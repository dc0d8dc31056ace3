#!/usr/bin/env bash
# Checks Corvina installed as a desktop app.
#
#   tests/package_test.sh staged BUILD_DIR
#       `cmake --install` into a temporary folder, then checks every installed file and its
#       place: program and --version, desktop entry and AppStream metadata (validated), icon
#       sizes, man page. Needs no root; CTest runs it.
#   tests/package_test.sh deb BUILD_DIR
#       Builds corvina_VERSION_amd64.deb, installs it with apt-get as an administrator would
#       (every dependency must be met), runs the same checks on the installed system, checks
#       that the package depends on the package of every library the program links, removes
#       it and checks that none of its files is left. Needs root: otherwise it prints
#       "NOT RUN" and exits 77. scripts/test.sh runs it after CTest.
set -Eeuo pipefail
trap 'echo "FAIL: package test stopped at line $LINENO: $BASH_COMMAND" >&2' ERR

readonly VERSION=0.1.0
readonly APP_ID=com.orrelin.corvina
readonly ICON_SIZES=(32 48 64 128 256)
SOURCE_DIR="$(cd "$(dirname "$0")/.." && pwd)"
readonly SOURCE_DIR

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# Width and height of a PNG from its IHDR chunk, or nothing when the file is not a PNG.
png_size() {
  local signature
  signature="$(od -An -tx1 -N8 "$1" | tr -d ' \n')"
  [ "$signature" = "89504e470d0a1a0a" ] || return 0
  local -a b
  read -r -a b <<<"$(od -An -tu1 -j16 -N8 "$1")"
  echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))x$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}

# Every check of the installed files under ROOT (empty for the running system); MAN_COMMAND
# renders the man page.
check_installed_files() {
  local root="$1"
  shift
  local program="$root/usr/bin/corvina"
  local version
  if [ -x "$program" ]; then
    version="$("$program" --version 2>&1)" || fail "corvina --version exited with status $?"
    if [ "$version" = "corvina $VERSION" ]; then pass "corvina --version prints \"corvina $VERSION\""
    else fail "corvina --version printed \"$version\", expected \"corvina $VERSION\""; fi
  else
    fail "no program at $program"
  fi

  local reader="$root/usr/lib/corvina/corvina-extract"
  if [ -x "$reader" ]; then pass "the document reader is installed beside the window"
  else fail "no document reader at $reader"; fi

  if cmp -s "$root/usr/share/doc/corvina/copyright" "$SOURCE_DIR/LICENSE"; then
    pass "the licence is installed as /usr/share/doc/corvina/copyright"
  else
    fail "the licence is not installed as /usr/share/doc/corvina/copyright"
  fi

  local desktop="$root/usr/share/applications/$APP_ID.desktop"
  if [ -f "$desktop" ] && desktop-file-validate "$desktop"; then
    pass "desktop entry validates"
    local line
    for line in "Exec=corvina" "Icon=$APP_ID" "StartupWMClass=$APP_ID" "Name=Corvina" \
                "Comment=Configurable local file manager" "Categories=Utility;FileTools;"; do
      grep -qxF "$line" "$desktop" || fail "desktop entry lacks the line $line"
    done
  else
    fail "desktop entry $desktop missing or invalid"
  fi

  local metainfo="$root/usr/share/metainfo/$APP_ID.metainfo.xml"
  if [ -f "$metainfo" ] && appstreamcli validate --no-net "$metainfo"; then
    pass "AppStream metadata validates"
    grep -qF "<release version=\"$VERSION\"" "$metainfo" ||
      fail "AppStream metadata does not name release $VERSION"
    grep -qF "<project_license>GPL-3.0-or-later</project_license>" "$metainfo" ||
      fail "AppStream metadata does not name the project's licence"
  else
    fail "AppStream metadata $metainfo missing or invalid"
  fi

  local icons="$root/usr/share/icons/hicolor" size png actual
  for size in "${ICON_SIZES[@]}" 128@2; do
    png="$icons/${size}x${size}/apps/$APP_ID.png"
    [ "$size" = 128@2 ] && png="$icons/128x128@2/apps/$APP_ID.png" && size=256
    if [ ! -f "$png" ]; then
      fail "no icon $png"
      continue
    fi
    actual="$(png_size "$png")"
    if [ "$actual" = "${size}x${size}" ]; then pass "icon $png is a ${size}x${size} PNG"
    else fail "icon $png is not a ${size}x${size} PNG (read: ${actual:-not a PNG})"; fi
  done
  if cmp -s "$icons/scalable/apps/$APP_ID.svg" "$SOURCE_DIR/icons/corvina.svg"; then
    pass "scalable icon is the logo drawing"
  else
    fail "scalable icon $icons/scalable/apps/$APP_ID.svg missing or not icons/corvina.svg"
  fi

  local page warnings
  warnings="$(mktemp)"
  page="$(MANWIDTH=80 LC_ALL=C.UTF-8 "$@" 2>"$warnings")" || fail "man page did not render: $*"
  if [ -s "$warnings" ]; then fail "man page renders with warnings: $(cat "$warnings")"; fi
  rm -f "$warnings"
  local section
  for section in "corvina serve" "corvina call" "corvina find" "corvina --version" "EXIT STATUS" \
                 "OPENAI_BASE_URL" "environment.d" "com.orrelin.corvina" "corvina $VERSION"; do
    grep -qF -- "$section" <<<"$page" || fail "rendered man page does not mention \"$section\""
  done
  if [ -n "$page" ]; then pass "man page renders"; else fail "man page rendered empty"; fi
}

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "package test ($1): $failures check(s) FAILED" >&2
    exit 1
  fi
  echo "package test ($1): all checks passed"
}

run_staged() {
  local build="$1"
  STAGE="$(mktemp -d)"
  trap 'rm -rf "$STAGE"' EXIT
  local stage="$STAGE"
  DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
  check_installed_files "$stage" man --warnings -l "$stage/usr/share/man/man1/corvina.1.gz"
  finish staged
}

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }

# A failed check must not leave the package behind.
remove_if_installed() {
  if dpkg-query -W -f='${Status}' corvina 2>/dev/null | grep -q 'ok installed'; then
    apt_get remove corvina >/dev/null 2>&1 || echo "could not remove corvina after the test" >&2
  fi
}

run_deb() {
  local build="$1"
  if [ "$(id -u)" -ne 0 ]; then
    echo "package test NOT RUN: it installs and removes the .deb, which needs root" >&2
    exit 77
  fi
  # One package install at a time on this machine: other checkouts run this test too.
  exec 9>/run/lock/corvina-package-test.lock
  flock -w 900 9 || { echo "FAIL: another package test held the lock for 15 minutes" >&2; exit 1; }
  if dpkg-query -W -f='${Status}' corvina 2>/dev/null | grep -q 'ok installed'; then
    echo "FAIL: corvina is already installed here; this test installs and removes it," \
         "so remove it first (apt-get remove corvina)" >&2
    exit 1
  fi

  local deb="$build/corvina_${VERSION}_amd64.deb"
  rm -f "$deb"
  cmake --build "$build" --target package >/dev/null ||
    { echo "FAIL: cmake --build $build --target package failed" >&2; exit 1; }
  [ -f "$deb" ] || { echo "FAIL: the build made no $deb" >&2; exit 1; }
  pass "built $deb"

  trap remove_if_installed EXIT
  if ! apt_get install "$(realpath "$deb")"; then
    echo "FAIL: apt-get install of $deb failed" >&2
    exit 1
  fi
  pass "apt-get installed $deb"
  local owned
  owned="$(dpkg-query -L corvina)"

  [ "$(command -v corvina)" = /usr/bin/corvina ] || fail "corvina is not /usr/bin/corvina on PATH"
  check_installed_files "" man --warnings corvina

  [ -x /usr/lib/corvina/corvina-window ] || fail "the window's program /usr/lib/corvina/corvina-window is missing"

  # Every library the programs link must come from a package the .deb depends on.
  local depended needed soname path package missing=0
  depended="$(dpkg-query -W -f='${Depends}' corvina | tr ',' '\n' | awk '{ print $1 }')"
  [ -f /usr/lib/corvina/modules/corvina-keyring.so ] || fail "the keyring module /usr/lib/corvina/modules/corvina-keyring.so is missing"
  needed="$(objdump -p /usr/bin/corvina /usr/lib/corvina/corvina-window /usr/lib/corvina/corvina-extract /usr/lib/corvina/modules/corvina-keyring.so | awk '$1 == "NEEDED" { print $2 }' | sort -u)"
  [ -n "$needed" ] || fail "objdump found no linked library in /usr/bin/corvina"
  for soname in $needed; do
    # The readers take all their input: an early exit would break the pipe (status 141).
    path="$(ldconfig -p | awk -v so="$soname" '$1 == so && /x86-64/ && !path { path = $NF } END { print path }')"
    package="$(dpkg-query -S "$path" 2>/dev/null | awk -F: 'NR == 1 { print $1 }')" || true
    if [ -z "$package" ]; then
      package="$(dpkg-query -S "$(realpath "$path")" 2>/dev/null | awk -F: 'NR == 1 { print $1 }')" || true
    fi
    if [ -z "$package" ]; then
      fail "no package owns $soname (${path:-not found by ldconfig})"
      missing=1
    elif ! grep -qxF "$package" <<<"$depended"; then
      fail "Depends lacks $package, which provides $soname"
      missing=1
    fi
  done
  [ "$missing" -eq 0 ] && pass "Depends names the package of every linked library:" $depended

  apt_get remove corvina
  local status
  status="$(dpkg-query -W -f='${Status}' corvina 2>/dev/null || true)"
  case "$status" in
    "" | "unknown ok not-installed" | "deinstall ok not-installed") pass "corvina is removed" ;;
    *) fail "after apt-get remove the package state is \"$status\"" ;;
  esac
  local file
  while IFS= read -r file; do
    [ -d "$file" ] && continue
    if [ -e "$file" ] || [ -L "$file" ]; then fail "left after removal: $file"; fi
  done <<<"$owned"
  [ -z "$(command -v corvina)" ] || fail "corvina is still on PATH after removal"
  finish deb
}

case "${1:-}" in
  staged) run_staged "${2:?build folder}" ;;
  deb) run_deb "${2:?build folder}" ;;
  *)
    echo "usage: $0 staged|deb BUILD_DIR" >&2
    exit 2
    ;;
esac
