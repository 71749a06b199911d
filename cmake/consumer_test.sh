#!/usr/bin/env bash
# Installs lumo into a staging prefix, then builds examples/consumer against
# it twice (CMake package, pkg-config) and runs both programs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$src/build/consumer}
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
cmake -S "$src" -B "$work/lumo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX="$stage" >/dev/null
cmake --build "$work/lumo" -j "$(nproc)" >/dev/null
cmake --install "$work/lumo" >/dev/null
soname=$(readelf -d "$stage/lib/liblumo.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ -n "$soname" ] || { echo "consumer: liblumo.so has no SONAME"; exit 1; }

cmake -S "$src/examples/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$stage/lib" "$work/cmake-build/consumer"

PKG_CONFIG_PATH="$stage/lib/pkgconfig" \
  g++ -o "$work/consumer-pc" "$src/examples/consumer/main.cc" \
  $(PKG_CONFIG_PATH="$stage/lib/pkgconfig" pkg-config --cflags --libs lumo)
LD_LIBRARY_PATH="$stage/lib" "$work/consumer-pc"
echo "consumer: find_package and pkg-config builds ok (SONAME $soname)"
