find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(CURL REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(QUORBEN_BUILD_GUI)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base aui)
  # FindwxWidgets of CMake 3.25 gives variables only; wrap them once as targets.
  if(NOT TARGET wx::base)
    add_library(wx::base INTERFACE IMPORTED GLOBAL)
    set_target_properties(wx::base PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}"
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}"
      INTERFACE_COMPILE_DEFINITIONS "${wxWidgets_DEFINITIONS}"
      INTERFACE_COMPILE_OPTIONS "${wxWidgets_CXX_FLAGS}"
      INTERFACE_LINK_LIBRARIES "${wxWidgets_LIBRARIES}")
    add_library(wx::core INTERFACE IMPORTED GLOBAL)
    set_target_properties(wx::core PROPERTIES INTERFACE_LINK_LIBRARIES wx::base)
    add_library(wx::aui INTERFACE IMPORTED GLOBAL)
    set_target_properties(wx::aui PROPERTIES INTERFACE_LINK_LIBRARIES wx::core)
  endif()
endif()
if(QUORBEN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
