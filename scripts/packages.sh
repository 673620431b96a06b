#!/usr/bin/env bash
# Builds only the two Debian packages, from a release build of their own
# (no tests, no sanitizers), and checks them with lintian:
#   scripts/packages.sh [OUTPUT_DIR] [cmake -D settings...]
# OUTPUT_DIR defaults to build-packages/; the .deb files land there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
kx_install "${KX_PACKAGES[@]}" lintian dpkg-dev file desktop-file-utils appstream
out="${1:-build-packages}"
[ $# -eq 0 ] || shift
exec tests/packaging/deb_build.sh "$PWD" "$(realpath -m "$out")" "$@"
