# Every target of ours calls quorben_warnings(); third-party headers come in as SYSTEM.
function(quorben_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow=local -Wnon-virtual-dtor)
endfunction()
