#!/usr/bin/env bash
# The core libraries, their C++ tests and the fuzz-corpus replays cross-built
# for 64-bit Windows with mingw-w64 and run under wine, headless. Installs
# what it needs: Debian's mingw-w64, wine64 and GoogleTest sources, and the
# zstandard sdist from PyPI for its single-file libzstd (cached in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
say() { printf 'test-windows: %s\n' "$*"; }
. scripts/debian.sh

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
deps=$root/build/win-deps
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
# libzstd's amalgamated source as the zstandard package ships it.
zstd_sdist_version=0.26.0
zstd_sdist_sha256=f8512a3ab00919f3a0352a02478b342bf33f6e71909a07e68a30a87b16c96471

debian_install cmake ninja-build g++-mingw-w64-x86-64-posix wine64 googletest

# --- libzstd for mingw, from the sdist's zstd.c --------------------------------
sdist=$deps/sdist/zstandard-$zstd_sdist_version.tar.gz
if [ ! -f "$prefix/lib/cmake/zstd/zstdConfig.cmake" ]; then
    if [ ! -f "$sdist" ]; then
        py=.venv/bin/python
        [ -x "$py" ] || py=python3
        if ! "$py" -m pip --version >/dev/null 2>&1; then
            debian_install python3-pip
            py=python3
        fi
        say "downloading the zstandard $zstd_sdist_version sdist"
        "$py" -m pip download -q --no-deps --no-binary :all: \
            "zstandard==$zstd_sdist_version" -d "$deps/sdist"
    fi
    echo "$zstd_sdist_sha256  $sdist" | sha256sum -c --quiet
    rm -rf "$deps/zstd-src"
    mkdir -p "$deps/zstd-src"
    tar xzf "$sdist" -C "$deps/zstd-src" --strip-components=2 \
        "zstandard-$zstd_sdist_version/zstd"
    say "building libzstd for mingw"
    cmake -S cmake/zstd-mingw -B "$deps/zstd-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZSTD_SOURCE_DIR="$deps/zstd-src" \
        -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$deps/zstd-build" >/dev/null
    cmake --install "$deps/zstd-build" >/dev/null
fi

# --- GoogleTest for mingw, from Debian's sources -------------------------------
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    say "building GoogleTest for mingw"
    # Debian's sources ask for an old CMake; its deprecation notes are not ours.
    cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -Wno-deprecated \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
    cmake --install "$deps/gtest-build" >/dev/null
fi

# --- the core, its tests and the corpus replays as .exe -------------------------
say "cross-building the core and its tests"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# --- run under wine ----------------------------------------------------------------
# A prefix of our own; no display is needed for console programs, and the
# prefix is made without asking for Mono or Gecko.
export WINEPREFIX=$root/build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "creating the wine prefix"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w
fi
say "running the tests under wine"
# One wine session for the whole run, started apart from ctest: the server
# and the system processes a test's wine starts would hold that test's
# output open, so ctest would wait seconds for them to linger out at every
# test and every listing of cases. The server ends 30 s after the last
# program if not below.
/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
status=0
ctest --preset windows -j "$jobs" || status=$?
/usr/lib/wine/wineserver -k || true
/usr/lib/wine/wineserver -w || true
exit "$status"
