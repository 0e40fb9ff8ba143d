# What the Windows cross build builds: the modules (all of them, with their
# Windows files chosen in each CMakeLists), quorben-cli.exe and the unit
# tests that run under Wine. `quorben_windows` is all of it. The window
# (QUORBEN_BUILD_GUI) is not ported yet.
add_subdirectory(src)
add_custom_target(quorben_windows)
add_dependencies(quorben_windows quorben-cli)
if(QUORBEN_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
