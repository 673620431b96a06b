#!/usr/bin/env bash
# install_check.sh <build dir> <destdir> <tool built 0|1> <calc module built 0|1>
# Installs the build into a DESTDIR under the /usr prefix, checks that the
# tree holds what a desktop application needs, validates the desktop file
# and the AppStream metadata, and starts the installed reader.
set -euo pipefail
build=$1 dest=$2 tool=$3 calc=$4
id=org.kx2740.MemoryReader

rm -rf "$dest"
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
root=$dest/usr

expected=(
  bin/kx2740-reader
  lib/udev/rules.d/70-kx2740.rules
  share/applications/$id.desktop
  share/metainfo/$id.metainfo.xml
  share/icons/hicolor/scalable/apps/$id.svg
  share/icons/hicolor/16x16/apps/$id.png
  share/icons/hicolor/48x48/apps/$id.png
  share/icons/hicolor/128x128/apps/$id.png
  share/man/man1/kx2740-reader.1
  share/doc/kx2740-reader/copyright
  share/doc/kx2740-reader/README.md.gz
  share/doc/kx2740-reader-calc/copyright
)
if [ "$tool" = 1 ]; then
  expected+=(bin/kx2740 share/man/man1/kx2740.1 share/bash-completion/completions/kx2740
             share/zsh/vendor-completions/_kx2740 share/fish/vendor_completions.d/kx2740.fish)
fi
if [ "$calc" = 1 ]; then expected+=(lib/kx2740-reader/kx2740-calc.so); fi
missing=0
for f in "${expected[@]}"; do
  if [ ! -e "$root/$f" ]; then
    echo "missing: /usr/$f"
    missing=1
  fi
done
# Nothing outside the prefix, and no build-tree leftovers.
outside=$(find "$dest" -mindepth 1 -maxdepth 1 ! -name usr)
if [ -n "$outside" ]; then
  echo "installed outside /usr: $outside"
  missing=1
fi
[ "$missing" = 0 ]

# Each PNG has the size of its folder.
for size in 16 48 128; do
  file "$root/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "PNG image data, $size x $size"
done

desktop-file-validate "$root/share/applications/$id.desktop"
appstreamcli validate --no-net "$root/share/metainfo/$id.metainfo.xml"
# The metainfo's launchable and icon are found in the installed tree.
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$root/share/metainfo/$id.metainfo.xml"
grep -qx "Icon=$id" "$root/share/applications/$id.desktop"

# The installed kx2740 reads the simulated meter with --demo: its 40 demo
# records and the header, nothing of the build machine's paths.
if [ "$tool" = 1 ]; then
  demo=$("$root/bin/kx2740" --demo --quiet read)
  [ "$(wc -l <<<"$demo")" = 41 ] || { echo "kx2740 --demo read: $demo"; exit 1; }
  [ "$("$root/bin/kx2740" --demo count)" = 40 ]
fi
# No build path is compiled into an installed program: --demo needs none,
# and a build tree is told by its layout. (A sanitizer build records its
# source files' names; those are not paths the program uses.)
for program in "$root"/bin/* "$root"/lib/kx2740-reader/*.so; do
  [ -e "$program" ] || continue
  if grep -a -q -e 'kx2740-demo' -e 'kx2740-reader-demo' "$program"; then
    echo "$program names the demo build"
    exit 1
  fi
  if readelf -p .rodata "$program" 2>/dev/null | grep -F "$(realpath "$build")" |
      grep -v -E '\.(c|cpp|h|hpp|hdl|cxx)$' | grep -q .; then
    echo "$program names the build folder $build"
    exit 1
  fi
done

out=$(QT_QPA_PLATFORM=offscreen "$root/bin/kx2740-reader" --version)
echo "$out"
grep -q '^KX-2740MemoryReaderD002$' <<<"$out"
echo "install tree OK"
