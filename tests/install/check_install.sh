#!/bin/sh
# Installs the build into a fresh prefix and checks what a desktop needs:
# the programs, the desktop entry with the application's identity, its icon.
# usage: check_install.sh BUILD_DIR
set -eu
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "check_install: $*" >&2; exit 1; }
[ -x "$prefix/bin/movelta" ] || fail "bin/movelta is not installed"
[ -x "$prefix/bin/movelta-cli" ] || fail "bin/movelta-cli is not installed"
entry="$prefix/share/applications/com.movelta.app.desktop"
[ -f "$entry" ] || fail "no desktop entry com.movelta.app.desktop"
grep -qx 'Name=Movelta' "$entry" || fail "the entry is not named Movelta"
grep -qx 'Comment=Movelta — video to 3D human mesh, on-device' "$entry" || fail "the entry's description differs"
grep -qx 'Exec=movelta' "$entry" || fail "the entry does not start movelta"
grep -qx 'Icon=com.movelta.app' "$entry" || fail "the entry names another icon"
grep -qx 'StartupWMClass=com.movelta.app' "$entry" || fail "the entry does not match the window's class"
icon="$prefix/share/icons/hicolor/scalable/apps/com.movelta.app.svg"
[ -f "$icon" ] || fail "no icon com.movelta.app.svg"
grep -q '<svg' "$icon" || fail "the icon is no SVG"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
fi
echo "installed: programs, desktop entry and icon"
