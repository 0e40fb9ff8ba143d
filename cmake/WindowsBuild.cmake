# What the Windows cross build builds: the modules (all of them, with their
# Windows files chosen in each CMakeLists), quorben-cli.exe and the unit
# tests that run under Wine. `quorben_windows` is all of it. The window
# (QUORBEN_BUILD_GUI) is not ported yet.
# mingw's GCC 12 at -O3 warns falsely where the Linux builds compile cleanly:
# std::string's inlined copies "may overlap" (GCC bug 105329, in several
# files), and write_plan.cpp's std::optional is read only behind its test.
# They stay warnings here.
add_compile_options(-Wno-error=restrict)
add_subdirectory(src)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/engine/write_plan.cpp DIRECTORY src/engine PROPERTIES
  COMPILE_OPTIONS -Wno-error=maybe-uninitialized)
add_custom_target(quorben_windows)
add_dependencies(quorben_windows quorben-cli)
if(TARGET quorben)
  add_dependencies(quorben_windows quorben)
endif()
if(QUORBEN_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
