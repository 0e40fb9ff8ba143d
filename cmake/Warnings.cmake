# Every target of ours calls quorben_warnings(); third-party headers come in as SYSTEM.
function(quorben_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor)
  if(QUORBEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
    # GCC 12's -Wrestrict misreads std::string's own concatenation once it is
    # inlined at -O3 ("accessing 9223372036854775810 or more bytes" inside
    # char_traits::copy); it stays a warning there, not an error.
    if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()
