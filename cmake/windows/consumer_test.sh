#!/usr/bin/env bash
# Tries the Windows lumo the way a host developer gets it: cross-builds lumo
# for Windows, installs it into a stage with `cmake --install --prefix`,
# builds examples/consumer against the staged CMake package with the same
# toolchain (linking lumo.dll's import library), puts the installed lumo.dll
# beside the program and runs it under Wine.
#
# Usage: cmake/windows/consumer_test.sh [work-dir]; JOBS sets the build
# parallelism. Needs the dependencies of cmake/windows/deps.sh.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$src/build/consumer-windows}
jobs=${JOBS:-4}
toolchain=$src/cmake/windows/toolchain.cmake
bash "$src/cmake/windows/deps.sh" >/dev/null
rm -rf "$work"
mkdir -p "$work"
cmake -S "$src" -B "$work/lumo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DLUMO_SUBSYSTEMS="base;task;values;crypto" \
  -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX=/nonexistent/lumo-configured-prefix >/dev/null
cmake --build "$work/lumo" -j "$jobs" >/dev/null
stage=$work/stage
cmake --install "$work/lumo" --prefix "$stage" >/dev/null
for f in bin/lumo.dll lib/liblumo.dll.a lib/cmake/lumo/lumoConfig.cmake \
  include/lumo/base/export.h; do
  [ -f "$stage/$f" ] || { echo "consumer-windows: $f not installed"; exit 1; }
done

# The toolchain re-roots package searches under its own prefixes, so the
# package folder is named directly.
cmake -S "$src/examples/consumer" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -Dlumo_DIR="$stage/lib/cmake/lumo" >/dev/null
cmake --build "$work/build" >/dev/null
exe=$work/build/consumer.exe
objdump=x86_64-w64-mingw32-objdump
imports=$("$objdump" -p "$exe")
if ! grep -q "DLL Name: lumo.dll" <<<"$imports"; then
  echo "consumer-windows: consumer.exe does not import lumo.dll"
  exit 1
fi
cp "$stage/bin/lumo.dll" "$work/build/"
out=$(cd "$work/build" && timeout 120 "$src/cmake/windows/wine.sh" consumer.exe 2>&1) || {
  printf '%s\n' "$out"
  echo "consumer-windows: consumer.exe failed under Wine"
  exit 1
}
printf '%s\n' "$out" | tr -d '\r'
echo "consumer-windows: built against the installed package, ran under Wine"
