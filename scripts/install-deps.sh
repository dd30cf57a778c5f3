#!/bin/sh
# Installs every Debian 12 package that building, running and testing the agent needs.
# Idempotent: when everything is present it only checks and returns.
set -eu

packages="
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qt6-qpa-plugins libqt6svg6
  qcoro-qt6-dev qtkeychain-qt6-dev
  nlohmann-json3-dev libssl-dev libturbojpeg0-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth libgl1-mesa-dri
  dbus dbus-x11 gnome-keyring libsecret-tools
  trash-cli libglib2.0-bin desktop-file-utils
  util-linux procps openssl
"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing (run this script as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
