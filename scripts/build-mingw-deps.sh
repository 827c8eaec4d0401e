#!/usr/bin/env bash
# Cross-builds the libraries and tools the Windows build needs from Debian's source packages,
# static, into one prefix outside the checkout (TOLVANE_MINGW_PREFIX, default /opt/tolvane-mingw).
# A stamp per library records its source version: an unchanged library is not built again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${TOLVANE_MINGW_PREFIX:-/opt/tolvane-mingw}"
triple=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64.cmake"
jobs="$(nproc)"

newest_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -n 1
}

toolchain_hash="$(sha256sum "$toolchain" | cut -c1-16)"
built="$prefix/.built"

work="$(mktemp -d /tmp/tolvane-mingw-build.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$built"
log="$work/build.log"
# step NAME SOURCE-PACKAGE FUNCTION: runs FUNCTION unless NAME was built from the same source
# version with the same toolchain file (the stamp in $prefix/.built/NAME).
step() {
  local name="$1" pkg="$2" fn="$3" version
  version="$(newest_version "$pkg")"
  if [ -z "$version" ]; then echo "No Debian source package for $pkg (is a deb-src entry configured?)" >&2; exit 1; fi
  if [ -f "$built/$name" ]; then
    local had; had="$(cat "$built/$name")"
    local had_version="${had#"$pkg="}"; had_version="${had_version%% *}"
    if [ "${had##* }" = "toolchain=$toolchain_hash" ] &&
      apt-cache showsrc --only-source "$pkg" | awk '/^Version:/{print $2}' | grep -qxF "$had_version"; then
      return 0
    fi
  fi
  rm -f "$built/$name"
  local t0=$SECONDS
  if ! "$fn" >>"$log" 2>&1; then
    echo "Building $name for Windows failed:" >&2; tail -n 60 "$log" >&2; exit 1
  fi
  printf '%s' "$pkg=$(cat "$work/$pkg.version" 2>/dev/null || echo "$version") toolchain=$toolchain_hash" >"$built/$name"
  echo "built $name for Windows in $((SECONDS - t0)) s"
}

fetch() { # unpacks Debian's source of $1 (with its patches) and prints the folder
  # The newest version the mirror still serves: a security update may be listed but gone.
  local v
  for v in $(apt-cache showsrc --only-source "$1" | awk '/^Version:/{print $2}' | sort -Vr); do
    if (cd "$work" && apt-get source -qq --only-source "$1=$v" >>"$log" 2>&1); then
      echo "$v" >"$work/$1.version"
      break
    fi
  done
  find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1
}

cmake_lib() { # source folder, then extra CMake arguments
  local src="$1"; shift
  cmake -S "$src" -B "$src/_win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTOLVANE_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" &&
    cmake --build "$src/_win" -j"$jobs" && cmake --install "$src/_win"
}

# zlib comes from Debian's libz-mingw-w64-dev; the prefix gets a .pc file so pkg-config finds it.
mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
Name: zlib
Description: zlib (Debian's mingw build)
Version: 1.2
Libs: -L/usr/$triple/lib -lz
Cflags: -I/usr/$triple/include
EOF

build_re2() {
  local src; src="$(fetch re2)"
  # Debian's source leaves out the generated tables; they are made from unicode-data here.
  (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib "$src" -DRE2_BUILD_TESTING=OFF
}
build_libzip() {
  local src; src="$(fetch libzip)"
  cmake_lib "$src" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_INCLUDE_DIR=/usr/$triple/include -DZLIB_LIBRARY=/usr/$triple/lib/libz.a
}
build_curl() {
  local src; src="$(fetch curl)"
  cmake_lib "$src" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DZLIB_INCLUDE_DIR=/usr/$triple/include -DZLIB_LIBRARY=/usr/$triple/lib/libz.a
}
build_openssl() {
  local src; src="$(fetch openssl)"
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-module no-engine \
      --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib &&
    make -j"$jobs" CC=$triple-gcc-posix build_generated libcrypto.a libcrypto.pc &&
    mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" &&
    cp -r include/openssl "$prefix/include/" && cp libcrypto.a "$prefix/lib/" &&
    cp libcrypto.pc "$prefix/lib/pkgconfig/")
}
build_googletest() {
  local src; src="$(fetch googletest)"
  cmake_lib "$src" -Dgtest_disable_pthreads=OFF
}
build_xz() { # liblzma, for xdelta3's LZMA secondary compression (Debian's xdelta3 has it)
  local src; src="$(fetch xz-utils)"
  cmake_lib "$src" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Intl=ON
}
build_xdelta3() {
  local src; src="$(fetch xdelta3)"
  local dir="$src"
  [ -f "$dir/xdelta3.c" ] || dir="$src/xdelta3"
  mkdir -p "$prefix/bin"
  $triple-gcc-posix -O2 -DXD3_WIN32=1 -DSECONDARY_DJW=1 -DSECONDARY_FGK=1 -DXD3_MAIN=1 \
    -DEXTERNAL_COMPRESSION=0 -DSHELL_TESTS=0 -DREGRESSION_TEST=0 -DXD3_DEBUG=0 -DHAVE_LZMA_H=1 \
    -DSECONDARY_LZMA=1 -DLZMA_API_STATIC -DSIZEOF_SIZE_T=8 -DSIZEOF_UNSIGNED_LONG_LONG=8 -static \
    -I"$dir" -I"$prefix/include" "$dir/xdelta3.c" -L"$prefix/lib" -llzma -o "$prefix/bin/xdelta3.exe"
}
build_7zip() { # the all-formats console 7-Zip, installed as 7z.exe; Debian's source has no RAR code
  local src; src="$(fetch 7zip)"
  mkdir -p "$prefix/bin"
  # MSYSTEM picks the makefile's mingw branch that runs POSIX tools; no HTML help in a console tool.
  make -C "$src/CPP/7zip/Bundles/Alone2" -f makefile.gcc -j"$jobs" DISABLE_RAR=1 IS_MINGW=1 IS_X64=1 MSYSTEM=1 \
    CC=$triple-gcc-posix CXX=$triple-g++-posix RC=$triple-windres LIB_HTMLHELP= &&
    cp "$src/CPP/7zip/Bundles/Alone2/_o/7zz.exe" "$prefix/bin/7z.exe"
}

# Header-only libraries: Debian's headers, copied so that the cross-build never sees the host's
# /usr/include. cpp-httplib's Debian header only declares (the package is a library), so its
# whole header comes from the source package.
install_headers() {
  mkdir -p "$prefix/include"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  local src; src="$(fetch cpp-httplib)"
  cp "$src/httplib.h" "$prefix/include/httplib.h"
  # pkg-config entries for what the libraries' own builds leave without one.
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
Name: cpp-httplib
Description: cpp-httplib, header only
Version: 0.11
Cflags: -I$prefix/include -D_WIN32_WINNT=0x0A00
Libs: -lws2_32 -lcrypt32
PC
  cat >"$prefix/lib/pkgconfig/re2.pc" <<PC
Name: re2
Description: RE2, static
Version: 10
Cflags: -I$prefix/include
Libs: -L$prefix/lib -lre2
PC
}

step RE2 re2 build_re2
step libzip libzip build_libzip
step curl curl build_curl
step OpenSSL-libcrypto openssl build_openssl
step GoogleTest googletest build_googletest
step liblzma xz-utils build_xz
step xdelta3 xdelta3 build_xdelta3
step 7-Zip 7zip build_7zip
step headers cpp-httplib install_headers
echo "mingw libraries ready in $prefix"
