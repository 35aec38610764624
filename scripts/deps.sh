# SPDX-License-Identifier: MIT
# Sourced by the other scripts: installs the Debian packages Kestrune needs,
# only those that are missing, so a second run costs nothing.
KESTRUNE_PACKAGES=(
  cmake ninja-build g++ clang lld pkg-config clang-format clang-tidy iwyu
  qt6-base-dev qt6-translations-l10n libgl1-mesa-dev libfontconfig-dev
  libcurl4-openssl-dev libboost-dev libssl-dev libicu-dev libpcre2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libx11-dev libxdamage-dev aria2 xvfb xauth fonts-wqy-microhei imagemagick python3
  # Desktop notifications: a private session bus and a notification daemon.
  dbus dunst systemd  # systemd: busctl, through which dunstctl reads the history
  # The Debian package and the desktop: building, checking, installing and
  # running it on X11 and on a headless Wayland compositor.
  dpkg-dev file lintian desktop-file-utils appstream man-db
  qt6-wayland weston xdotool x11-utils
  # adb's own client checks the tests' loopback adb server once.
  adb
)

kestrune_install_deps() {
  local missing=()
  for p in "${KESTRUNE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
