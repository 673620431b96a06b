#!/usr/bin/env bash
# deb_build.sh <source dir> <output dir> [cmake -D settings...]
# Builds the two Debian packages from a release build of their own, with
# Debian's hardening flags, and checks them with lintian (no errors
# allowed; warnings and notes are printed).
set -euo pipefail
src=$1 out=$2
shift 2
build=$out/build
mkdir -p "$build"
rm -f "$out"/*.deb

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX2740_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB)
cp "$build"/kx2740-reader_*.deb "$build"/kx2740-reader-calc_*.deb "$out"/

for deb in "$out"/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
  dpkg-deb --contents "$deb"
done
# What a user of the package is pointed to: the README beside the
# changelog, and bash-completion for kx2740's completion.
reader=$(ls "$out"/kx2740-reader_*.deb)
# (The listing is read whole: a grep that stops at the first match would
# end dpkg-deb by a broken pipe, which pipefail counts as a failure.)
contents=$(dpkg-deb --contents "$reader")
grep -q ' ./usr/share/doc/kx2740-reader/README.md.gz$' <<<"$contents" ||
  { echo "the package has no README"; exit 1; }
recommends=$(dpkg-deb --field "$reader" Recommends)
grep -qw bash-completion <<<"$recommends" ||
  { echo "the package does not recommend bash-completion"; exit 1; }
echo "== lintian"
# (--show-overrides would make overridden errors fail the run: print the
# overrides the packages carry instead.)
for deb in "$out"/*.deb; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards './usr/share/lintian/overrides/*' 2>/dev/null || true
done
lintian --fail-on error --display-info --tag-display-limit 0 "$out"/*.deb
echo "lintian: no errors"
