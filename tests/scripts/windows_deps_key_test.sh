#!/usr/bin/env bash
# scripts/windows-deps.sh --key against stand-ins for apt, dpkg and the
# mingw-w64 toolchain: the key names the source versions that were fetched
# (the newest listed one cannot be, as happens when the security suite
# drops a file the lists still name) and the toolchain packages' full
# versions, not the compilers' own short version.
#   windows_deps_key_test.sh <path of windows-deps.sh>
set -euo pipefail
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bin=$tmp/bin
mkdir -p "$bin" "$tmp/gcc" "$tmp/mingw"
real_dpkg=$(command -v dpkg)

stub() {
  printf '#!/usr/bin/env bash\nset -eu\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stub apt-cache '
p=${!#}
case $p in
  openssl) vs="3.0.17-1~deb12u2 3.0.22-1~deb12u2 3.0.20-1~deb12u2" ;;
  spdlog) vs="1:1.10.0+ds-0.4" ;;
  *) vs="1.0-1" ;;
esac
for v in $vs; do printf "Package: %s\nVersion: %s\n\n" "$p" "$v"; done'
stub apt-get '
case " $* " in *" update "*) exit 0 ;; esac
pv=${!#}
p=${pv%%=*} v=${pv#*=}
if [ "$pv" = "openssl=3.0.22-1~deb12u2" ] && [ -z "${NEWEST_FETCHABLE:-}" ]; then
  : >openssl_3.0.22.orig.tar.gz
  echo "E: Failed to fetch openssl_3.0.22-1~deb12u2.dsc  404  Not Found" >&2
  exit 100
fi
: >"${p}_${v#*:}.dsc"'
stub dpkg "
if [ \"\$1\" != -S ]; then exec $real_dpkg \"\$@\"; fi
case \${2##*/} in
  x86_64-w64-mingw32-gcc-posix | cc1 | libgcc.a) echo \"gcc-mingw-w64-x86-64-posix: \$2\" ;;
  x86_64-w64-mingw32-g++-posix | cc1plus | libstdc++.a) echo \"g++-mingw-w64-x86-64-posix: \$2\" ;;
  x86_64-w64-mingw32-ar) echo \"binutils-mingw-w64-x86-64: \$2\" ;;
  libkernel32.a) echo \"mingw-w64-x86-64-dev: \$2\" ;;
  *) echo \"dpkg-query: no path found matching pattern \$2\" >&2; exit 1 ;;
esac"
stub dpkg-query '
case ${!#} in
  gcc-mingw-w64-x86-64-posix | g++-mingw-w64-x86-64-posix) printf "12.2.0-14+deb12u1+25.2+b1" ;;
  binutils-mingw-w64-x86-64) printf "2.40-2+10.4" ;;
  mingw-w64-x86-64-dev) printf "10.0.0-3" ;;
  *) exit 1 ;;
esac'
compiler="
case \$1 in
  -print-prog-name=*) echo \"$tmp/gcc/\${1#*=}\" ;;
  -print-libgcc-file-name) echo \"$tmp/gcc/libgcc.a\" ;;
  -print-file-name=libkernel32.a) echo \"$tmp/mingw/libkernel32.a\" ;;
  -print-file-name=*) echo \"$tmp/gcc/\${1#*=}\" ;;
esac"
stub x86_64-w64-mingw32-gcc-posix "$compiler"
stub x86_64-w64-mingw32-g++-posix "$compiler"
stub x86_64-w64-mingw32-ar 'exit 0'

toolchain='binutils-mingw-w64-x86-64=2.40-2+10.4
g++-mingw-w64-x86-64-posix=12.2.0-14+deb12u1+25.2+b1
gcc-mingw-w64-x86-64-posix=12.2.0-14+deb12u1+25.2+b1
mingw-w64-x86-64-dev=10.0.0-3'
others='zlib=1.0-1
curl=1.0-1
libsodium=1.0-1
fmtlib=1.0-1
spdlog=1:1.10.0+ds-0.4
nlohmann-json3=1.0-1
googletest=1.0-1'
failed=0
check() {  # name expected-key-lines-after-the-scripts-line
  local got
  got=$(PATH="$bin:$PATH" TARNLINK_MINGW_CACHE="$tmp/cache" bash "$script" --key 2>"$tmp/stderr" | tail -n +2) ||
    { echo "FAIL $1: the script failed"; cat "$tmp/stderr"; failed=1; return; }
  if [ "$got" != "$2" ]; then
    echo "FAIL $1: the key is made of"
    echo "$got"
    echo "--- expected"
    echo "$2"
    failed=1
  fi
}
# The newest listed openssl cannot be fetched: the key names the one built.
check "fallback" "$toolchain"$'\n'"openssl=3.0.20-1~deb12u2"$'\n'"$others"
# Once it can be, the key follows.
NEWEST_FETCHABLE=1 check "newest" "$toolchain"$'\n'"openssl=3.0.22-1~deb12u2"$'\n'"$others"
if ((failed)); then exit 1; fi
echo "ok"
