#!/usr/bin/env bash
# deb_install.sh <folder with the .debs> <tool built 0|1>
# Installs both packages with dpkg, runs the installed programs from
# /usr/bin, checks that the package made the meter's group and that a
# service account joins it as the README says, and purges the packages
# again, also when a step in between fails. Skipped (77) without root, or
# when either package was installed before, so that the machine is left as
# it was (the group too, which a purge keeps, as Debian keeps system groups).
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

group=kx2740
account=kx2740-cron-test
group_before=0
if getent group "$group" >/dev/null; then group_before=1; fi

remove() {
  "${sudo[@]}" dpkg --purge "${packages[@]}" >/dev/null || true
  if getent passwd "$account" >/dev/null; then "${sudo[@]}" deluser --quiet "$account" || true; fi
  if [ "$group_before" = 0 ] && getent group "$group" >/dev/null; then
    "${sudo[@]}" delgroup --quiet "$group" || true
  fi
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

# The group the rule gives the node to is a system group made by postinst,
# and installing again keeps it.
getent group "$group" || { echo "the package made no group $group"; exit 1; }
gid=$(getent group "$group" | cut -d: -f3)
[ "$gid" -lt 1000 ] || { echo "$group is no system group (gid $gid)"; exit 1; }
grep -q "GROUP=\"$group\", MODE=\"0660\", TAG+=\"uaccess\"" /usr/lib/udev/rules.d/70-kx2740.rules
"${sudo[@]}" dpkg -i "$debs"/kx2740-reader_*.deb >/dev/null
[ "$(getent group "$group" | cut -d: -f3)" = "$gid" ]
# A service account as the README adds it: a member of the group, which
# runs the tool (a node of the group with mode 0660 is then its to open).
"${sudo[@]}" adduser --quiet --system --no-create-home "$account"
"${sudo[@]}" adduser --quiet "$account" "$group"
id -nG "$account" | tr ' ' '\n' | grep -qx "$group"
if [ "$tool" = 1 ]; then
  [ "$("${sudo[@]}" runuser -u "$account" -- /usr/bin/kx2740 --demo count)" = 40 ]
fi
echo "installed and started"
