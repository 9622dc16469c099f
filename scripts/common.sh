# Shared by run-app and run-tests: installs what is missing, then builds.
# Every step checks first, so a second run is quick.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${MOVELTA_BUILD_DIR:-$ROOT/build}"
JOBS="${MOVELTA_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}"

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Packages to build and run the app.
APP_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl tar debianutils ca-certificates
  nlohmann-json3-dev libssl-dev libbrotli-dev libcli11-dev libcurl4-openssl-dev libavformat-dev libzip-dev
  libtinygltf-dev libwslay-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libnotify-dev fonts-dejavu-core fonts-symbola
  # What WebKitGTK plays the jobs' videos with (H.264 in MP4, MOV, M4V):
  # GStreamer's demuxers, FFmpeg's decoders, and the GL elements without
  # which WebKit cannot hand decoded frames to the GPU without a copy.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-gl
)
# Extra packages for the tests: GoogleTest, a virtual display and the tools
# that drive the real window, clang's libFuzzer, Blender for the FBX export
# (with NumPy, which its glTF importer needs and Debian's package leaves out),
# LLVM's libc++ (macOS's standard library, which every source but the GTK
# window is compiled against too: scripts/check-libcxx), and the locales'
# sources, for a locale with a decimal comma; zsh, fish and groff read
# movelta-cli's completions and manual page.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest
  xvfb xauth xdotool imagemagick webkit2gtk-driver x11-utils dbus-daemon dbus-bin
  clang libclang-rt-dev ffmpeg tmux desktop-file-utils blender python3-numpy
  libc++-14-dev libc++abi-14-dev locales zsh fish groff-base
)

ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    say "Installing Debian packages: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The tests read numbers in de_DE.UTF-8 too, whose decimal point is a comma,
# as the GTK shell may run (tests/support/test_support.h: DecimalCommaLocale).
ensure_test_locale() {
  if ! locale -a 2>/dev/null | grep -qx 'de_DE\.utf8'; then
    say "Making the de_DE.UTF-8 locale"
    as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
  fi
}

# The page's build tools need Node.js 20.19 or newer; Debian 12 ships 18.
# When the machine's node is older, a newer one comes from the npm registry
# into .tools/node.
ensure_node() {
  node_ok() {
    "$1" -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>22||(a===22&&b>=12)||(a===20&&b>=19)?0:1)' 2>/dev/null
  }
  if node_ok node; then return; fi
  local local_node="$ROOT/.tools/node/node_modules/node/bin/node"
  if [ ! -x "$local_node" ] || ! node_ok "$local_node"; then
    say "Fetching Node.js 20 from the npm registry into .tools/node"
    mkdir -p "$ROOT/.tools/node"
    (cd "$ROOT/.tools/node" && npm install --no-save --no-audit --no-fund node@20 >/dev/null)
  fi
  export PATH="$ROOT/.tools/node/node_modules/node/bin:$ROOT/.tools/node/node_modules/.bin:$PATH"
}

ensure_ui_modules() {
  local stamp="$ROOT/ui/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$ROOT/ui/package-lock.json" -nt "$stamp" ]; then
    say "Installing the page's npm packages (from package-lock.json)"
    (cd "$ROOT/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

configure_and_build() {
  local dir="$1"; shift
  local targets=("$@")
  if [ ! -f "$dir/build.ninja" ]; then
    say "Configuring $dir"
    cmake -S "$ROOT" -B "$dir" -G Ninja "${CMAKE_ARGS[@]}" >/dev/null
  fi
  say "Building (${targets[*]:-all})"
  if [ "${#targets[@]}" -gt 0 ]; then
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

CMAKE_ARGS=()
