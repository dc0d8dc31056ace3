#!/usr/bin/env bash
# Installs what is missing (Debian packages, npm packages) and builds Corvina into build/.
# Safe to run again: it only installs what is not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache python3
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libcli11-dev libfmt-dev
  libbrotli-dev brotli libdbus-1-dev libsecret-1-dev
  # the reader of the text inside documents (corvina-extract)
  libpoppler-cpp-dev libzip-dev libpugixml-dev libgmime-3.0-dev libgsf-1-dev libuchardet-dev
  libseccomp-dev
  # ... and of its pictures for the preview (PDF first pages through poppler, images through
  # gdk-pixbuf and its loaders); the core reads cached pictures' chunks with libpng and names
  # them with libcrypto's MD5
  libgdk-pixbuf-2.0-dev libpng-dev libssl-dev
  # the desktop window
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # end-to-end tests: a display, a window manager, the window's and the page's browsers
  xvfb xauth openbox xdotool imagemagick webkit2gtk-driver chromium dbus dbus-x11 x11-utils
  # the keyring test: a real Secret Service on a private session bus
  gnome-keyring
  # packaging: icons, desktop entry and metadata checks, the man page
  librsvg2-bin desktop-file-utils appstream man-db dpkg-dev
)

missing=()
for package in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page: its packages (again whenever the lock file changed) and its build into ui/dist,
# which the program embeds.
if [ -f ui/package.json ]; then
  if [ ! -f ui/node_modules/.package-lock.json ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
  (cd ui && npm run build)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
