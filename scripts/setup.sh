# Installs the Debian packages the reader needs to build, run and be tested.
# Sourced by ./run and ./test; installs only what is missing.
set -euo pipefail

KX_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libhidapi-dev libudev-dev libxlsxwriter-dev
  zlib1g-dev libminizip-dev libsqlite3-dev libssl-dev libpq-dev
  libcairo2-dev libpango1.0-dev libpam0g-dev
  libgtest-dev libgmock-dev
  fonts-dejavu-core fonts-dejavu-extra
  libreoffice-calc libreoffice-dev libreoffice-dev-common fonts-liberation2
  xdg-utils udev
)
# postgresql: the sync tests start a private server of their own (openssl:
# its throw-away certificate authority for TLS);
# zsh and fish: their completions are tried; adduser: the package's
# postinst and its install test make a group and an account.
KX_TEST_PACKAGES=(python3 python3-openpyxl locales clang libclang-rt-14-dev
  desktop-file-utils appstream lintian dpkg-dev file zsh fish adduser
  poppler-utils qpdf xvfb xauth dbus at-spi2-core python3-pyatspi postgresql
  openssl stress-ng) # the suite under load: stress-ng --cpu $((3 * $(nproc))) & ./test
# For redoing the README's pictures and the icon's PNGs
# (scripts/screenshots.sh, packaging/icons/render.sh).
KX_DOC_PACKAGES=(xvfb xauth poppler-utils librsvg2-bin)

kx_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# A decimal-comma locale for the tests that check "." in every number.
kx_ensure_test_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo[@]}" locale-gen
  fi
}

# The libFuzzer programs (tests/fuzz): a clang build of its own in build-fuzz.
kx_build_fuzzers() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX2740_FUZZ=ON >/dev/null
  cmake --build build-fuzz --target reply_fuzzer reply_cells_fuzzer sequence_fuzzer
}

# Replays each fuzz program's corpus, then lets it search for the given
# seconds; what it finds goes to a scratch folder, not into the repository.
kx_run_fuzzers() {
  local seconds="$1" scratch exe corpus
  scratch="$(mktemp -d)"
  for exe in build-fuzz/tests/protocol/reply_fuzzer build-fuzz/tests/fuzz/reply_cells_fuzzer \
             build-fuzz/tests/fuzz/sequence_fuzzer; do
    corpus=tests/fuzz/corpus/sequence
    [ "${exe##*/}" = sequence_fuzzer ] || corpus=tests/fuzz/corpus/reply_cells
    mkdir -p "$scratch/${exe##*/}"
    echo "fuzz: ${exe##*/} for ${seconds} s"
    mkdir -p build-fuzz/artifacts
    if ! "$exe" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
        "$scratch/${exe##*/}" "$corpus" >"$scratch/log" 2>&1; then
      cat "$scratch/log"
      rm -rf "$scratch"
      return 1
    fi
    { grep -E "^#[0-9]+[[:space:]].*cov: " "$scratch/log" | tail -n 1; grep -E "^Done [0-9]+ runs" "$scratch/log"; } || true
  done
  rm -rf "$scratch"
}
