# What the Windows cross build builds, module by module as each one has its
# Windows platform layer. `quorben_windows` is everything ported so far.
add_subdirectory(src/config)
add_subdirectory(src/link/serial)
add_custom_target(quorben_windows)
add_dependencies(quorben_windows quorben_config zantool_serial)
if(QUORBEN_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
