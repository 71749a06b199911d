#!/usr/bin/env bash
# Checks that lumo.dll exports the public API that liblumo.so exports for the
# subsystems both builds have: every symbol liblumo.so exports that those
# subsystems' objects define strongly (functions and data of the library's
# own sources) must be in lumo.dll's export table. Weak definitions (inline
# functions and template instantiations that a host compiles from the
# headers itself) and type names (the Windows runtime compares type_info by
# name) need no export there.
# Names are compared demangled, with the 64-bit integers spelled the Linux
# way (size_t and int64_t are "unsigned long" and "long" there, "unsigned
# long long" and "long long" on Windows), and a platform file spelled the
# Linux way too (a descriptor, int, there; a HANDLE, void*, on Windows).
#
# Usage: compare_exports.sh <linux build dir> <windows build dir>
set -euo pipefail
linux=$1
windows=$2
subsystems=$(sed -n 's/^LUMO_SUBSYSTEMS:STRING=//p' "$windows/CMakeCache.txt")
work=$windows/export-compare
mkdir -p "$work"
objects=()
for sub in ${subsystems//;/ }; do
  while IFS= read -r -d '' o; do objects+=("$o"); done < <(
    find "$linux/CMakeFiles/lumo_objects.dir/lumo/$sub" -name '*.o' -print0)
done
[ ${#objects[@]} -gt 0 ] || { echo "compare-exports: no objects in $linux"; exit 1; }
nm --defined-only -g "${objects[@]}" 2>/dev/null |
  awk 'NF == 3 && $2 ~ /^[TDRB]$/ { print $3 }' |
  sort -u >"$work/defined.txt"
nm -D --defined-only "$linux/liblumo.so" | awk '{ print $3 }' | sort -u \
  >"$work/so.txt"
# Two kinds of names differ by design. The raw socket helpers take the
# platform's socket and event types (SocketDescriptor is an int descriptor
# on Linux, a SOCKET, unsigned 64-bit, on Windows; PlatformEventHandle an int
# or a WSAEVENT), so their Linux names are spelled with the Windows types.
# Members of a class that a public header only declares (the private Impl
# of TLSStreamSocket) are exported by the ELF visibility of the enclosing
# class, but no host can call them.
comm -12 "$work/defined.txt" "$work/so.txt" | c++filt |
  grep -v '^typeinfo name for ' | grep -v '^lumo::TLSStreamSocket::Impl::' |
  sed -E -e 's/^(lumo::(AssertEventNotSignaled|ResetEventIfSignaled))\(int\)$/\1(void*)/' \
         -e 's/^(lumo::(ClosePlatformSocket|SetReuseAddr|SetSocketReceiveBufferSize|SetSocketSendBufferSize|SetTCPNoDelay))\(int/\1(unsigned long/' |
  sort -u >"$work/want.txt"
x86_64-w64-mingw32-objdump -p "$windows/lumo.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/.*\] \([^ ]*\)$/\1/p' | c++filt |
  sed -e 's/unsigned long long/unsigned long/g' -e 's/long long/long/g' \
      -e 's/^\(lumo::File::File\|lumo::win::ScopedHandle::[A-Za-z]*\)(void\*)$/\1(int)/' |
  sort -u >"$work/dll.txt"
missing=$(comm -23 "$work/want.txt" "$work/dll.txt")
if [ -n "$missing" ]; then
  echo "compare-exports: liblumo.so exports these, lumo.dll does not:"
  printf '  %s\n' "$missing" | head -50
  exit 1
fi
echo "compare-exports: lumo.dll exports all $(wc -l <"$work/want.txt") symbols" \
  "liblumo.so exports for ${subsystems//;/, } ($(wc -l <"$work/dll.txt") in all)"
