#!/usr/bin/env bash
# Builds the libraries of the Windows cross-build from Debian's own source
# packages (Debian's patches applied) with the mingw-w64 toolchain, static
# only, and prints the folder they were installed to. The result is kept
# under ~/.cache/tarnlink-mingw/<key>, keyed by the source versions fetched,
# the toolchain packages' versions and this script, so that a second run
# costs a few seconds. The sources stay in the cache folder, so a second run
# fetches nothing it has. Runs take turns (a lock in the cache folder): a
# second run waits for the first and then finds its result.
#
#   scripts/windows-deps.sh            -> prints the install prefix
#   scripts/windows-deps.sh --key      -> prints what the key is made of
#                                         (the sources fetched, nothing built)
set -euo pipefail
mode=build
case "${1:-}" in
  "") ;;
  --key) mode=key ;;
  *) echo "usage: $0 [--key]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TARNLINK_MINGW_CACHE:-$HOME/.cache/tarnlink-mingw}
jobs=$(nproc)
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
log() { echo "windows-deps: $*" >&2; }

mkdir -p "$cache"
exec 9>"$cache/windows-deps.lock"
if ! flock -n 9; then
  log "waiting for another run to finish with $cache"
  flock 9
fi

# A private apt state with deb-src entries copied from the machine's own
# Debian sources; the system's apt configuration is left alone.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
apt_opts=(-o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root")
refresh_sources() {
  local f out=$apt_dir/sources.list.d
  rm -f "$out"/*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    grep -q 'debian' "$f" || continue
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$out/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*debian.*)$/deb-src \1/p' /etc/apt/sources.list >"$out/base.list"
  fi
  apt-get "${apt_opts[@]}" update -qq >&2
}
# The lists are refreshed once a day at most.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null | head -n1)" ]; then
  log "refreshing the Debian source lists"
  refresh_sources
fi

packages=(openssl zlib curl libsodium fmtlib spdlog nlohmann-json3 googletest)
# Every version of a source package the lists know, newest first.
versions_of() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u
}
newest_first() {
  local v out=()
  while read -r v; do out+=("$v"); done < <(versions_of "$1")
  # dpkg's own ordering, newest first
  local i j t
  for ((i = 0; i < ${#out[@]}; i++)); do
    for ((j = i + 1; j < ${#out[@]}; j++)); do
      if dpkg --compare-versions "${out[j]}" gt "${out[i]}"; then t=${out[i]}; out[i]=${out[j]}; out[j]=$t; fi
    done
  done
  printf '%s\n' "${out[@]}"
}

# The toolchain packages, found from the files the build uses: a new
# compiler, C++ library, mingw-w64 runtime or binutils makes new libraries.
toolchain_packages() {
  local f owner
  for f in "$(command -v "$cc")" "$(command -v "$cxx")" "$(command -v "$host-ar")" \
    "$("$cc" -print-prog-name=cc1)" "$("$cxx" -print-prog-name=cc1plus)" "$("$cc" -print-libgcc-file-name)" \
    "$("$cxx" -print-file-name=libstdc++.a)" "$("$cc" -print-file-name=libkernel32.a)"; do
    owner=$(dpkg -S "$(readlink -f "$f")" 2>/dev/null | sed -n '1s/:.*$//p')
    [ -n "$owner" ] || { log "$f belongs to no Debian package"; return 1; }
    echo "$owner" | tr -s ', ' '\n'
  done | sort -u
}

# Each source package is downloaded into a folder of its version under
# $cache/sources; apt skips the files that are already there. A version
# that cannot be fetched (the security suite's files can vanish while the
# lists still name them) falls back to the next older one, and the key
# names the one fetched.
sources="$cache/sources"
fetch() {
  local p=$1 v dest
  for v in $(newest_first "$p"); do
    dest="$sources/$p/${v#*:}"
    mkdir -p "$dest"
    if (cd "$dest" && apt-get "${apt_opts[@]}" source --download-only -qq "$p=$v" >&2) &&
      [ -f "$dest/${p}_${v#*:}.dsc" ]; then
      echo "$v"
      return 0
    fi
    log "$p $v could not be fetched; trying an older version"
  done
  return 1
}
# Keeps the folders of the version fetched and of the newer ones the lists
# name (their partial downloads are not fetched again).
prune_sources() {
  local p=$1 fetched=$2 dir v keep
  for dir in "$sources/$p"/*/; do
    [ -d "$dir" ] || continue
    dir=${dir%/}
    keep=0
    while read -r v; do
      if [ "${dir##*/}" = "${v#*:}" ] && dpkg --compare-versions "$v" ge "$fetched"; then keep=1; fi
    done < <(versions_of "$p")
    if ((keep == 0)); then rm -rf "$dir"; fi
  done
}
source_dir() { echo "$sources/$1/${2#*:}"; }

declare -A chosen
key_text="scripts=$(sha256sum "$0" "$root/cmake/mingw-w64.cmake" | cut -c1-64 | tr '\n' ' ' | sed 's/ $//')"
tool_packages=$(toolchain_packages) || exit 1
for tool_package in $tool_packages; do
  key_text+=$'\n'"$tool_package=$(dpkg-query -W -f='${Version}' "$tool_package")"
done
for p in "${packages[@]}"; do
  [ -n "$(versions_of "$p")" ] || { log "no source package $p in the lists"; exit 1; }
  chosen[$p]=$(fetch "$p") || { log "no version of $p could be fetched"; exit 1; }
  prune_sources "$p" "${chosen[$p]}"
  key_text+=$'\n'"$p=${chosen[$p]}"
done
if [ "$mode" = key ]; then
  printf '%s\n' "$key_text"
  exit 0
fi
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix="$cache/$key/prefix"
if [ -f "$cache/$key/done" ]; then
  echo "$prefix"
  exit 0
fi

log "building the libraries into $cache/$key (a few minutes, once)"
work="$cache/$key/work"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"

# Unpacks with Debian's patches applied (the checksums are checked by
# dpkg-source against the .dsc that apt verified); `skip` names patches of
# the series to leave out.
unpack() {
  local p=$1 v=$2 skip=${3:-} dest="$work/$1"
  if [ -z "$skip" ]; then
    dpkg-source -x "$(source_dir "$p" "$v")/${p}_${v#*:}.dsc" "$dest" >/dev/null
    return
  fi
  dpkg-source --skip-patches -x "$(source_dir "$p" "$v")/${p}_${v#*:}.dsc" "$dest" >/dev/null
  local patch
  while read -r patch; do
    patch=${patch%%#*}
    patch=${patch//[[:space:]]/}
    [ -n "$patch" ] || continue
    [[ " $skip " == *" $patch "* ]] && continue
    patch -d "$dest" -p1 -s --no-backup-if-mismatch <"$dest/debian/patches/$patch"
  done <"$dest/debian/patches/series"
}

cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF
  -DTARNLINK_MINGW_PREFIX="$prefix")
cmake_build() {  # name src-dir options...
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build-$name" "${cmake_common[@]}" "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 ||
    { log "$name failed; see $work/$name.log"; tail -n 30 "$work/$name.log" >&2; return 1; }
}

build_openssl() {
  unpack openssl "${chosen[openssl]}" || return 1
  # The configuration and module folders are fixed at build time. The
  # defaults would be paths of the build machine, which on Windows name
  # folders that any user may create; a privileged helper would read its
  # configuration (or load modules) from there. Under Program Files only
  # administrators can write. Configure takes a drive path for a relative
  # one on this host, so the folders are given to make directly.
  local ssl_dir="C:/Program Files/Common Files/SSL"
  (cd "$work/openssl" &&
    CC=$cc CXX=$cxx AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
      ./Configure mingw64 no-shared no-dso no-tests no-autoload-config no-engine \
      --prefix="$prefix" --libdir=lib &&
    make -j "$jobs" OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" MODULESDIR="$ssl_dir/ossl-modules" \
      build_libs &&
    make install_dev) >"$work/openssl.log" 2>&1 ||
    { log "openssl failed; see $work/openssl.log"; tail -n 30 "$work/openssl.log" >&2; return 1; }
}
build_sodium() {
  unpack libsodium "${chosen[libsodium]}" || return 1
  (cd "$work/libsodium" && autoreconf -fi &&
    ./configure --host=$host CC=$cc --prefix="$prefix" --disable-shared --enable-static &&
    make -j "$jobs" && make install) >"$work/libsodium.log" 2>&1 ||
    { log "libsodium failed; see $work/libsodium.log"; tail -n 30 "$work/libsodium.log" >&2; return 1; }
}
build_zlib() {
  # Debian's source leaves out zlib's own win32 makefiles; its configure
  # script cross-builds the static library for the host.
  unpack zlib "${chosen[zlib]}" || return 1
  (cd "$work/zlib" && CHOST=$host CC=$cc AR=$host-ar RANLIB=$host-ranlib ./configure --static --prefix="$prefix" &&
    make -j "$jobs" libz.a && make install) >"$work/zlib.log" 2>&1 ||
    { log "zlib failed; see $work/zlib.log"; tail -n 30 "$work/zlib.log" >&2; return 1; }
}
build_curl() {
  # Debian's gnutls and nss patches only rename the library for its other
  # flavours.
  unpack curl "${chosen[curl]}" "90_gnutls.patch 99_nss.patch" || return 1
  cmake_build curl "$work/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_ZLIB=ON -DZLIB_ROOT="$prefix" -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$prefix"
}
build_cmake_libs() {
  unpack fmtlib "${chosen[fmtlib]}" || return 1
  cmake_build fmt "$work/fmtlib" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  unpack spdlog "${chosen[spdlog]}" || return 1
  cmake_build spdlog "$work/spdlog" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
  unpack nlohmann-json3 "${chosen[nlohmann-json3]}" || return 1
  cmake_build json "$work/nlohmann-json3" -DJSON_BuildTests=OFF -DJSON_Install=ON
  unpack googletest "${chosen[googletest]}" || return 1
  cmake_build googletest "$work/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

# OpenSSL and zlib (then curl over them), libsodium and the CMake libraries
# build side by side.
pids=()
{ build_openssl && build_zlib && build_curl; } & pids+=($!)
build_sodium & pids+=($!)
build_cmake_libs & pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
((failed == 0)) || exit 1

# GCC 12's static libstdc++ defines std::type_info::operator== in two
# objects, which clashes as soon as a program compares typeids. A copy with
# that one definition made weak is put first on the link path.
mkdir -p "$prefix/stdcxx"
$host-objcopy --weaken-symbol=_ZNKSt9type_infoeqERKS_ \
  "$($cxx -print-file-name=libstdc++.a)" "$prefix/stdcxx/libstdc++.a"

printf '%s\n' "$key_text" >"$cache/$key/versions"
rm -rf "$work"
touch "$cache/$key/done"
echo "$prefix"
