# The libraries of the Windows sysroot, each from Debian's source package,
# sourced by build.sh (which provides SYSROOT, SRCDIR, HOST, CC, CXX, JOBS,
# run, say, fetch_source, done_stamp and mark_done). The sysroot's folder name
# is a hash of this file: a changed recipe builds a new sysroot.
# ---- zlib: Debian ships it built for mingw ------------------------------------
mkdir -p "$SYSROOT/include" "$SYSROOT/lib/pkgconfig" "$SYSROOT/bin"
if ! done_stamp zlib; then
  say "zlib (libz-mingw-w64-dev)"
  cp /usr/$HOST/include/zlib.h /usr/$HOST/include/zconf.h "$SYSROOT/include/"
  cp /usr/$HOST/lib/libz.a "$SYSROOT/lib/"
  mark_done zlib
fi

# ---- libdeflate: its sources are plain C; one static library ------------------
if ! done_stamp libdeflate; then
  say "libdeflate"
  src=$(fetch_source libdeflate)
  obj=$SRCDIR/libdeflate-obj
  rm -rf "$obj" && mkdir -p "$obj"
  for c in "$src"/lib/*.c "$src"/lib/*/*.c; do
    run $CC -O2 -DNDEBUG -I"$src" -c "$c" -o "$obj/$(basename "$(dirname "$c")")_$(basename "${c%.c}").o"
  done
  rm -f "$SYSROOT/lib/libdeflate.a"
  run $HOST-ar rcs "$SYSROOT/lib/libdeflate.a" "$obj"/*.o
  cp "$src/libdeflate.h" "$SYSROOT/include/"
  ver=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' "$src/libdeflate.h")
  cat >"$SYSROOT/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$SYSROOT
Name: libdeflate
Description: fast DEFLATE/zlib/gzip
Version: $ver
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
EOF
  mark_done libdeflate
fi

# ---- OpenSSL 3: static, so no libcrypto DLL has to travel with the programs --
if ! done_stamp openssl; then
  say "openssl"
  src=$(fetch_source openssl)
  (cd "$src" && run ./Configure mingw64 no-shared no-tests no-module no-legacy \
      --cross-compile-prefix=$HOST- --prefix="$SYSROOT" --libdir=lib CC=gcc-posix CXX=g++-posix)
  (cd "$src" && run make -j"$JOBS" build_libs && run make install_dev)
  mark_done openssl
fi

# ---- libsodium ------------------------------------------------------------------
if ! done_stamp libsodium; then
  say "libsodium"
  src=$(fetch_source libsodium)
  # The Debian source carries no generated configure script.
  [ -x "$src/configure" ] || (cd "$src" && run autoreconf -fi)
  (cd "$src" && run ./configure --host=$HOST --prefix="$SYSROOT" --disable-shared --enable-static \
      --disable-dependency-tracking CC=$CC)
  (cd "$src" && run make -j"$JOBS" && run make install)
  mark_done libsodium
fi

# ---- Header-only libraries ------------------------------------------------------
if ! done_stamp headers; then
  say "fmt, spdlog, CLI11, nlohmann-json (headers)"
  src=$(fetch_source fmtlib);        cp -r "$src/include/fmt" "$SYSROOT/include/"
  src=$(fetch_source spdlog);        cp -r "$src/include/spdlog" "$SYSROOT/include/"
  src=$(fetch_source cli11);         cp -r "$src/include/CLI" "$SYSROOT/include/"
  src=$(fetch_source nlohmann-json3)
  if [ -d "$src/single_include/nlohmann" ]; then cp -r "$src/single_include/nlohmann" "$SYSROOT/include/"
  else cp -r "$src/include/nlohmann" "$SYSROOT/include/"; fi
  mark_done headers
fi

# ---- wxWidgets 3.2 (wxMSW), static, only the libraries the window uses --------
if ! done_stamp wxwidgets; then
  say "wxwidgets3.2 (wxMSW)"
  src=$(fetch_source wxwidgets3.2)
  bld=$SRCDIR/wx-build
  rm -rf "$bld" && mkdir -p "$bld"
  # Debian's source leaves out the bundled image libraries; the window needs
  # none of them (its icons are drawn, not loaded from PNG files).
  (cd "$bld" && run "$src/configure" --host=$HOST --prefix="$SYSROOT" --disable-shared \
      --with-msw --enable-unicode --disable-debug_info --disable-precomp-headers \
      --with-zlib=sys --without-libpng --without-libjpeg --without-libtiff --without-liblzma --without-expat \
      --without-regex --without-opengl --without-libcurl --without-nanosvg \
      --disable-xrc --disable-html --disable-webview --disable-richtext --disable-propgrid --disable-ribbon \
      --disable-stc --disable-mediactrl --disable-svg --disable-webrequest \
      CC=$CC CXX=$CXX CPPFLAGS="-I$SYSROOT/include" LDFLAGS="-L$SYSROOT/lib")
  (cd "$bld" && run make -j"$JOBS" && run make install)
  mark_done wxwidgets
fi

# ---- GoogleTest, for the unit tests that run under Wine ------------------------
if ! done_stamp googletest; then
  say "googletest"
  src=$(fetch_source googletest)
  bld=$SRCDIR/gtest-build
  rm -rf "$bld"
  run cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQUORBEN_WIN_SYSROOT="$SYSROOT" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$SYSROOT" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  run cmake --build "$bld" -j"$JOBS"
  run cmake --install "$bld"
  mark_done googletest
fi
