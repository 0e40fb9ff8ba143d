if(QUORBEN_SANITIZE)
  set(_san "-fsanitize=${QUORBEN_SANITIZE}" -fno-omit-frame-pointer)
  if(QUORBEN_SANITIZE MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# The `fuzz` preset (clang): every library gets libFuzzer's coverage and the
# address and undefined-behaviour sanitizers, so whatever a target reaches is
# both guided and checked; the targets add the libFuzzer driver. -O1 for speed.
if(QUORBEN_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
