#!/usr/bin/env bash
# The device, sequencer and command-line tests in a build for a meter with
# other IDs than the default ones, as a user sets them for a real meter.
#   other_meter_ids.sh SOURCE_DIR BUILD_DIR GENERATOR
set -euo pipefail
src="$1"
build="$2"
generator="$3"
cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Debug \
  -DKX2740_VENDOR_ID=0x1a86 -DKX2740_PRODUCT_ID=0xe025 >/dev/null
grep -q '0x1a86' "$build/generated/device/device_ids.h"
cmake --build "$build" --target device_tests sequencer_tests tool_tests
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -R '^(device_tests|sequencer_tests|tool_tests)\.'
