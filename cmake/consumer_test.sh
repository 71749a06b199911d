#!/usr/bin/env bash
# Tries lumo the way a host developer gets it. Configures lumo with no
# options for one prefix (so it must build the library alone, and without a
# warning, with GCC and with clang), installs it into another with
# `cmake --install --prefix` and then moves the installed tree, so that
# nothing may depend on either path. Checks that no private header was
# installed and that every installed header compiles on its own; builds
# examples/consumer, which sets no C++ standard, against the moved tree twice
# (CMake package, pkg-config) and runs both programs. Then extracts every C++
# block of README.md and docs/*.md, compiles each one against the installed
# package, and runs each block that has a main() with the port of a loopback
# echo server as its argument (README's blocks are built both through
# find_package and through pkg-config).
#
# Usage: cmake/consumer_test.sh [work-dir]; JOBS sets the build parallelism.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$src/build/consumer}
jobs=${JOBS:-$(nproc)}
rm -rf "$work"
mkdir -p "$work"
# Never written to: the install goes elsewhere.
configured=/nonexistent/lumo-configured-prefix
stage=$work/stage
# Builds the library in $1 with the C++ compiler $2 (C compiler $3), warnings
# as errors; the defaults must build nothing but the library.
build_library() {
  cmake -S "$src" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$2" -DCMAKE_C_COMPILER="$3" \
    -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_INSTALL_PREFIX="$configured" >/dev/null
  if ninja -C "$1" -t targets all | grep EXECUTABLE_LINKER; then
    echo "consumer: a plain configure builds the programs above too"
    exit 1
  fi
  cmake --build "$1" -j "$jobs" >"$1.log" 2>&1 || {
    grep -E -A3 ': (error|warning):' "$1.log" | head -60
    echo "consumer: the library does not build cleanly with $2"
    exit 1
  }
}
build_library "$work/lumo" g++ gcc
build_library "$work/lumo-clang" clang++ clang
cmake --install "$work/lumo" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$stage"
if grep -rIl -e "$configured" -e "$work/installed" "$stage"; then
  echo "consumer: the files above name the configured or install prefix"
  exit 1
fi
soname=$(readelf -d "$stage/lib/liblumo.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ -n "$soname" ] || { echo "consumer: liblumo.so has no SONAME"; exit 1; }
export LD_LIBRARY_PATH="$stage/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PKG_CONFIG_PATH="$stage/lib/pkgconfig"
pc_include=$(pkg-config --variable=includedir lumo)
[ -f "$pc_include/lumo/base/version.h" ] || {
  echo "consumer: lumo.pc points at $pc_include, which lacks the headers"
  exit 1
}

# Exactly the public headers and what they include are installed, and each
# compiles on its own through the CMake package (which alone brings C++20).
headers=$work/headers
mkdir -p "$headers/src"
(cd "$stage/include" && find lumo -name '*.h') | LC_ALL=C sort >"$headers/list"
if grep -E '(_internal\.h$|/testing/)' "$headers/list"; then
  echo "consumer: the private headers above were installed"
  exit 1
fi
while read -r h; do
  {
    # The table of result codes has no guard on purpose: its includer
    # defines LUMO_NET_ERROR and expands it, as here.
    if [ "$h" = lumo/net/net_error_list.h ]; then
      echo '#define LUMO_NET_ERROR(name, value) static_assert((value) < 0);'
    fi
    printf '#include "%s"\n' "$h"
  } >"$headers/src/$(printf %s "$h" | tr / _).cc"
done <"$headers/list"
cat >"$headers/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(lumo_installed_headers LANGUAGES CXX)
find_package(lumo 0.1 CONFIG REQUIRED)
add_compile_options(-Wall -Wextra -Werror)
file(GLOB sources src/*.cc)
add_library(installed_headers OBJECT ${sources})
target_link_libraries(installed_headers PRIVATE lumo::lumo)
EOF
cmake -S "$headers" -B "$headers/build" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
  >/dev/null
cmake --build "$headers/build" -j "$jobs" >"$headers/build.log" 2>&1 || {
  grep -E -A3 ': (error|warning):' "$headers/build.log" | head -60
  echo "consumer: an installed header does not compile on its own"
  exit 1
}
echo "consumer: $(wc -l <"$headers/list") installed headers, none private," \
  "each compiles alone"

cmake -S "$src/examples/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

g++ -o "$work/consumer-pc" "$src/examples/consumer/main.cc" \
  $(pkg-config --cflags --libs lumo)
"$work/consumer-pc"
echo "consumer: find_package and pkg-config builds ok (SONAME $soname)"

# ---- The documentation's C++ blocks.
docs=$work/docs
mkdir -p "$docs/src"
doc_files=("$src/README.md" "$src"/docs/*.md)
for md in "${doc_files[@]}"; do
  rel=${md#"$src"/}
  stem=$(basename "$md" .md)
  # A ```cpp fence opens a block; each block becomes one source file whose
  # #line points back at the Markdown. Other C++ spellings of the fence
  # would slip past, so they are refused.
  awk -v rel="$rel" -v out="$docs/src" -v stem="$stem" '
    other { if ($0 == "```") other = 0; next }
    in_block && $0 == "```" { in_block = 0; close(file); next }
    in_block { print > file; next }
    /^```/ {
      info = substr($0, 4)
      if (info == "cpp") {
        in_block = 1; n++
        file = sprintf("%s/%s_%02d.cc", out, stem, n)
        printf "#line %d \"%s\"\n", NR + 1, rel > file
      } else if (info ~ /^(c\+\+|C\+\+|cc|cxx|hpp|h)$/) {
        printf "%s:%d: C++ block fenced as %s; use ```cpp\n", rel, NR, info > "/dev/stderr"
        exit 2
      } else {
        other = 1
      }
    }
    END { if (in_block) { printf "%s: unclosed ```cpp block\n", rel > "/dev/stderr"; exit 2 } }
  ' "$md"
done
blocks=("$docs"/src/*.cc)
[ -e "${blocks[0]}" ] || { echo "consumer: no C++ blocks found in the docs"; exit 1; }

# Every block is built through the CMake package: one with main() as a
# program, any other as an object (it must compile on its own).
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(lumo_doc_blocks LANGUAGES CXX)'
  echo 'find_package(lumo 0.1 CONFIG REQUIRED)'
  echo 'add_compile_options(-Wall -Wextra -Werror)'
  for f in "${blocks[@]}"; do
    name=$(basename "$f" .cc)
    if grep -q '^int main(' "$f"; then
      echo "add_executable($name src/$name.cc)"
    else
      echo "add_library($name OBJECT src/$name.cc)"
    fi
    echo "target_link_libraries($name PRIVATE lumo::lumo)"
  done
} >"$docs/CMakeLists.txt"
cmake -S "$docs" -B "$docs/build" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
  >/dev/null
cmake --build "$docs/build" -j "$jobs" >/dev/null || {
  cmake --build "$docs/build" -j 1 2>&1 | grep -E ': (error|warning):' | head -40 || true
  echo "consumer: a documentation block does not compile"
  exit 1
}

# README's programs are also built the pkg-config way.
for f in "$docs"/src/README_*.cc; do
  [ -e "$f" ] && grep -q '^int main(' "$f" || continue
  name=$(basename "$f" .cc)
  g++ -Wall -Wextra -Werror -o "$docs/$name-pc" "$f" \
    $(pkg-config --cflags --libs lumo)
done

# Run every program against a loopback echo server.
g++ -O1 -o "$docs/echo_server" "$src/examples/consumer/echo_server.cc" -pthread
coproc ECHO { exec "$docs/echo_server"; }
echo_pid=$ECHO_PID
trap 'kill "$echo_pid" 2>/dev/null || true' EXIT
read -r -t 10 port <&"${ECHO[0]}" || { echo "consumer: no echo server"; exit 1; }
ran=0
for f in "${blocks[@]}"; do
  grep -q '^int main(' "$f" || continue
  name=$(basename "$f" .cc)
  for exe in "$docs/build/$name" "$docs/$name-pc"; do
    [ -x "$exe" ] || continue
    if ! out=$(timeout 60 "$exe" "$port" 2>&1); then
      printf '%s\n' "$out"
      echo "consumer: $(sed -n '1s/#line [0-9]* "\(.*\)"/\1/p' "$f") block" \
        "$name ($(basename "$exe")) failed"
      exit 1
    fi
    ran=$((ran + 1))
  done
done
echo "consumer: ${#blocks[@]} documentation blocks compile, $ran programs ran"
