#!/usr/bin/env bash
# Builds the Windows (x86_64 mingw-w64) dependencies of lumo from Debian's own
# source packages and caches them outside the clone, keyed by their versions:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/lumo-windows/<key>/prefix   headers, static libraries
#   ${XDG_CACHE_HOME:-$HOME/.cache}/lumo-windows/wine-<version> the Wine prefix the tests use
#
# A second run with the same versions finds the finished prefix and returns at
# once. The sources come through `apt-get source` with an apt state of our own
# (its own source list, package lists and cache under the key's folder), so the
# machine's apt configuration is read, never changed.
#
# Usage: cmake/windows/deps.sh           build what is missing, print the prefix
#        cmake/windows/deps.sh --bench   the same, plus what the benchmarks need
#        cmake/windows/deps.sh --where   print the prefix only
#        cmake/windows/deps.sh --wine    print the Wine prefix only
# JOBS sets the build parallelism (default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=cmake/windows/versions.sh
. "$here/versions.sh"

root=${XDG_CACHE_HOME:-$HOME/.cache}/lumo-windows
work=$root/$LUMO_WINDOWS_DEPS_KEY
prefix=$work/prefix
wine_prefix=$root/wine-$(lumo_wine_version)
jobs=${JOBS:-4}

bench=0
case "${1:-}" in
  --where) echo "$prefix"; exit 0 ;;
  --wine) echo "$wine_prefix"; exit 0 ;;
  --bench) bench=1 ;;
  "") ;;
  *) echo "usage: $0 [--bench|--where|--wine]" >&2; exit 2 ;;
esac

mkdir -p "$work"
# One builder per key: a second caller waits and then finds the prefix done.
exec 9>"$work/.lock"
flock 9

log() { echo "windows deps: $*" >&2; }
step() {
  local name=$1 start
  shift
  start=$(date +%s)
  # A subshell outside any condition, so that -e stops the step at its
  # first failing command.
  set +e
  (
    set -e
    "$@"
  ) >"$work/logs/$name.log" 2>&1
  local rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -40 "$work/logs/$name.log" >&2
    log "$name failed (log: $work/logs/$name.log)"
    exit 1
  fi
  log "$name: $(($(date +%s) - start)) s"
}

apt_options() {
  local apt=$work/apt
  echo -o Dir::Etc::SourceList=/dev/null \
    -o "Dir::Etc::SourceParts=$apt/sources.list.d" \
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
}

fetch_sources() {
  local apt=$work/apt
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" \
    "$apt/cache/archives/partial" "$work/src"
  # The machine's binary sources, turned into source entries of our own.
  local found=0 f
  : >"$apt/sources.list.d/src.sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*$/Types: deb-src/' "$f" >>"$apt/sources.list.d/src.sources"
    echo >>"$apt/sources.list.d/src.sources"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list \
      >"$apt/sources.list.d/src.list"
    [ -s "$apt/sources.list.d/src.list" ] && found=1
  fi
  [ $found = 1 ] || { log "no apt sources found in /etc/apt"; return 1; }
  # shellcheck disable=SC2046 # the options hold no blanks
  apt-get $(apt_options) update
  # shellcheck disable=SC2046
  (cd "$work/src" && apt-get $(apt_options) source --only-source \
    "libuv1=$LUMO_WIN_LIBUV" "abseil=$LUMO_WIN_ABSEIL" \
    "googletest=$LUMO_WIN_GOOGLETEST" "openssl=$LUMO_WIN_OPENSSL" \
    "icu=$LUMO_WIN_ICU")
}

# The source folder apt-get unpacked for one package (name-upstreamversion).
src_of() { find "$work/src" -maxdepth 1 -type d -name "$1-*" | head -1; }

cross_cmake() {
  local name=$1
  shift
  cmake -S "$(src_of "$name")" -B "$work/build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" \
    -DLUMO_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
}

build_libuv() {
  cross_cmake libuv1 -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF
  # libuv installs its DLL beside the static archive; nothing may pick the
  # DLL up by accident, so only the static one (pkg-config libuv-static) stays.
  rm -f "$prefix/bin/libuv.dll" "$prefix/lib/libuv.dll.a"
}

build_abseil() {
  cross_cmake abseil -DCMAKE_CXX_STANDARD=20 -DABSL_PROPAGATE_CXX_STD=ON \
    -DBUILD_TESTING=OFF -DABSL_BUILD_TESTING=OFF
}

build_googletest() {
  cross_cmake googletest -DCMAKE_CXX_STANDARD=20 -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON
}

# OpenSSL 3.0: static, the legacy provider built in (no module DLLs), only
# the libraries and headers (3.0's Configure knows no "no-apps").
build_openssl() {
  mkdir -p "$work/build/openssl"
  cd "$work/build/openssl"
  "$(src_of openssl)/Configure" mingw64 \
    --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix CXX=g++-posix \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
    no-shared no-module no-tests
  make -j "$jobs" build_libs
  make install_dev
}

# ICU serves the tests only (the UTF conversion tests use it as their
# oracle). A cross build needs a native build of the same tree first.
build_icu() {
  local src
  src=$(src_of icu)/source
  mkdir -p "$work/build/icu-native" "$work/build/icu-mingw"
  (cd "$work/build/icu-native" &&
    "$src/configure" --disable-tests --disable-samples --disable-extras \
      --disable-icuio --disable-layoutex &&
    make -j "$jobs")
  cd "$work/build/icu-mingw"
  "$src/configure" --host=x86_64-w64-mingw32 \
    --with-cross-build="$work/build/icu-native" \
    CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    --prefix="$prefix" --enable-static --disable-shared \
    --with-data-packaging=static --disable-tests --disable-samples \
    --disable-extras --disable-icuio --disable-layoutex --disable-tools
  make -j "$jobs"
  make install
  # "make install" puts the stub data library in place of the real one,
  # which the build leaves as lib/sicudt.a; without it no converter opens.
  cp lib/sicudt.a "$prefix/lib/libsicudt.a"
}

# The benchmarks' libraries: Google Benchmark built, Asio and msgpack-c++
# (header-only) copied into the prefix.
fetch_bench_sources() {
  # shellcheck disable=SC2046
  (cd "$work/src" && apt-get $(apt_options) source --only-source \
    "benchmark=$LUMO_WIN_BENCHMARK" "asio=$LUMO_WIN_ASIO" \
    "msgpack-cxx=$LUMO_WIN_MSGPACK")
}

build_bench_deps() {
  cross_cmake benchmark -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_ENABLE_LTO=OFF -DGIT_VERSION=0.0.0
  local asio msgpack
  asio=$(find "$(src_of asio)" -name asio.hpp -path '*include*' | head -1)
  msgpack=$(find "$(src_of msgpack-cxx)" -name msgpack.hpp -path '*include*' | head -1)
  [ -n "$asio" ] && [ -n "$msgpack" ] || { log "no asio.hpp or msgpack.hpp"; return 1; }
  cp -r "$(dirname "$asio")/asio.hpp" "$(dirname "$asio")/asio" "$prefix/include/"
  cp -r "$(dirname "$msgpack")/msgpack.hpp" "$(dirname "$msgpack")/msgpack" \
    "$prefix/include/"
}

make_wine_prefix() {
  mkdir -p "$root"
  exec 8>"$root/.wine.lock"
  flock 8
  if [ ! -f "$wine_prefix/system.reg" ]; then
    rm -rf "$wine_prefix"
    WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" \
      "$LUMO_WINE" wineboot -i
    WINEPREFIX=$wine_prefix "$LUMO_WINESERVER" -w
  fi
  flock -u 8
}

if [ ! -f "$prefix/.complete" ]; then
  log "building into $work (cold: a few minutes)"
  rm -rf "$work/build" "$prefix"
  mkdir -p "$work/logs"
  [ -f "$work/src/.complete" ] || { step fetch fetch_sources && touch "$work/src/.complete"; }
  step libuv build_libuv
  step abseil build_abseil
  step googletest build_googletest
  step openssl build_openssl
  step icu build_icu
  rm -rf "$work/build"
  touch "$prefix/.complete"
fi
if [ $bench = 1 ] && [ ! -f "$prefix/.bench-complete" ]; then
  [ -f "$work/src/.bench-complete" ] || {
    step fetch-bench fetch_bench_sources && touch "$work/src/.bench-complete"
  }
  step bench-deps build_bench_deps
  rm -rf "$work/build"
  touch "$prefix/.bench-complete"
fi
if [ ! -f "$wine_prefix/system.reg" ]; then
  mkdir -p "$work/logs"
  step wine-prefix make_wine_prefix
fi
echo "$prefix"
