# Pinned Debian 12 source versions of the Windows dependencies; sourced by
# deps.sh and wine.sh. Changing a version (or LUMO_WIN_RECIPE, when the way
# they are built changes) makes a new cache key, so the next run rebuilds.
LUMO_WIN_LIBUV=1.44.2-1+deb12u1
LUMO_WIN_ABSEIL=20220623.1-1+deb12u2
LUMO_WIN_GOOGLETEST=1.12.1-0.2
LUMO_WIN_OPENSSL=3.0.22-1~deb12u2
LUMO_WIN_ICU=72.1-3+deb12u1
LUMO_WIN_RECIPE=1
# Only for the benchmarks (deps.sh --bench): Google Benchmark, and the
# header-only references Asio and msgpack-c++.
LUMO_WIN_BENCHMARK=1.7.1-1
LUMO_WIN_ASIO=1:1.22.1-1
LUMO_WIN_MSGPACK=4.1.3-1

lumo_upstream() { local v=${1%-*}; echo "${v#*:}"; }
LUMO_WINDOWS_DEPS_KEY="uv$(lumo_upstream $LUMO_WIN_LIBUV)-absl$(lumo_upstream $LUMO_WIN_ABSEIL)-gtest$(lumo_upstream $LUMO_WIN_GOOGLETEST)-ssl$(lumo_upstream $LUMO_WIN_OPENSSL)-icu$(lumo_upstream $LUMO_WIN_ICU)-r$LUMO_WIN_RECIPE"

LUMO_WINE=/usr/lib/wine/wine64
LUMO_WINESERVER=/usr/lib/wine/wineserver
lumo_wine_version() {
  dpkg-query -W -f='${Version}' wine64 2>/dev/null | tr -c 'A-Za-z0-9.\n' '_' ||
    echo unknown
}
