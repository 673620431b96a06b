#!/usr/bin/env bash
# Redoes the README's pictures in docs/screenshots/: the window after a read
# of the simulated meter (under Xvfb), the History window over a made-up year,
# and the workbook that read wrote,
# turned into a picture by a headless LibreOffice of its own; and page 1 of
# a certificate of a demo thermometer (poppler's pdftoppm).
#   scripts/screenshots.sh [build dir]   (default: build-test, as ./test makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
kx_install "${KX_DOC_PACKAGES[@]}" libreoffice-calc
build=${1:-build-test}
cmake --build "$build" --target window_screenshot kx2740-demo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset QT_QPA_PLATFORM
export XDG_CONFIG_HOME="$work/config"
export ASAN_OPTIONS=detect_leaks=0
workbook=$(xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" \
  "$build/tests/app/window_screenshot" "$work")
cp "$work/window.png" docs/screenshots/window.png
cp "$work/history.png" docs/screenshots/history.png
cp "$work/settings.png" docs/screenshots/settings.png

soffice --headless --norestore "-env:UserInstallation=file://$work/profile" \
  --convert-to 'pdf:calc_pdf_Export:{"SinglePageSheets":{"type":"boolean","value":"true"}}' \
  --outdir "$work" "$workbook" >/dev/null
pdftoppm -png -r 110 -f 1 -l 1 -singlefile "$work/$(basename "${workbook%.*}").pdf" "$work/workbook"
cp "$work/workbook.png" docs/screenshots/workbook.png
# The demo meter's records kept, the laboratory and reference set, and the
# certificate of its first thermometer.
demo() { XDG_DATA_HOME="$work/data" "$build/tool/kx2740-demo" --demo --quiet "$@"; }
# The uncertainty and the rule first: the checks are judged with w = U.
demo config reference.uncertainty "35.0..38.0=0.05,0.08"
demo config decision.rule guarded
demo read --history -o "$work/demo.csv"
demo config lab.name "North Lab, Thermometry"
demo config lab.address "1 Main Street
Springfield"
demo config reference.id "BB-7 blackbody"
demo config reference.certificate "CAL-2026-0412"
demo config reference.calibrated 2026-01-15
demo config reference.due 2027-01-15
demo config report.prefix "NL-"
demo config lab.site "Thermometry lab, room 101"
demo config lab.conditions "23 ± 2 ℃, 30–60 %RH"
demo config report.method "WI-17 rev. 3, comparison with a blackbody"
demo config reference.traceability "Calibrated by Example Calibration Service, an accredited calibration laboratory."
serial=$(demo history -f csv | sed -n 2p | cut -d, -f1)
demo thermometers set "$serial" --owner "City Hospital, ward 3" --model "IR-200" --location "Ward 3"
demo history certificate --serial "$serial" -o "$work/certificate.pdf"
pdftoppm -png -r 80 -f 1 -l 1 -singlefile "$work/certificate.pdf" "$work/certificate"
cp "$work/certificate.png" docs/screenshots/certificate.png
echo "docs/screenshots/window.png docs/screenshots/history.png docs/screenshots/settings.png" \
  "docs/screenshots/workbook.png" \
  "docs/screenshots/certificate.png"
