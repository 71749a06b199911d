#!/usr/bin/env bash
# Tries lumo the way a host developer gets it. Configures lumo for one
# prefix, installs it into another with `cmake --install --prefix` and then
# moves the installed tree, so that nothing may depend on either path; builds
# examples/consumer against the moved tree twice (CMake package, pkg-config)
# and runs both programs. Then extracts every C++ block of README.md and
# docs/*.md, compiles each one against the installed package, and runs each
# block that has a main() with the port of a loopback echo server as its
# argument (README's blocks are built both through find_package and through
# pkg-config).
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
cmake -S "$src" -B "$work/lumo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX="$configured" >/dev/null
cmake --build "$work/lumo" -j "$jobs" >/dev/null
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
  echo 'set(CMAKE_CXX_STANDARD 20)'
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
