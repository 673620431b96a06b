#!/usr/bin/env bash
# deb_install.sh <folder with the .debs> <tool built 0|1>
# Installs both packages with dpkg, runs the installed programs from
# /usr/bin, and purges the packages again, also when a step in between
# fails. Skipped (77) without root, or when either package was installed
# before, so that the machine is left as it was.
set -euo pipefail
debs=$1 tool=$2
packages=(kx2740-reader kx2740-reader-calc)

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    echo "needs root (or sudo without a password) to install packages: skipped"
    exit 77
  fi
  sudo=(sudo -n)
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "$p is installed on this machine already: skipped, to leave it as it is"
    exit 77
  fi
done

remove() {
  "${sudo[@]}" dpkg --purge "${packages[@]}" >/dev/null || true
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
      echo "$p is still installed"
      exit 1
    fi
  done
}
trap remove EXIT

"${sudo[@]}" dpkg -i "$debs"/kx2740-reader_*.deb "$debs"/kx2740-reader-calc_*.deb
dpkg -L kx2740-reader

QT_QPA_PLATFORM=offscreen /usr/bin/kx2740-reader --version | tee /dev/stderr \
  | grep -q '^KX-2740MemoryReaderD002$'
if [ "$tool" = 1 ]; then
  /usr/bin/kx2740 --version
fi
test -e /usr/share/man/man1/kx2740-reader.1.gz
echo "installed and started"
