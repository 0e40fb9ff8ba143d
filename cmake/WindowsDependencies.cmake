# The libraries of the Windows cross build, all static, from the sysroot that
# scripts/windows/build.sh makes (QUORBEN_WIN_SYSROOT). The same target names
# as on Linux, so the module CMakeLists need only choose platform sources.
if(NOT QUORBEN_WIN_SYSROOT)
  message(FATAL_ERROR "QUORBEN_WIN_SYSROOT is not set: run scripts/windows/build.sh")
endif()
set(_sr ${QUORBEN_WIN_SYSROOT})
find_package(Threads REQUIRED)

set(OPENSSL_ROOT_DIR ${_sr})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto needs the system's socket and certificate libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

set(ZLIB_LIBRARY ${_sr}/lib/libz.a)
set(ZLIB_INCLUDE_DIR ${_sr}/include)
find_package(ZLIB REQUIRED)

function(_quorben_static_lib target lib)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_sr}/lib/${lib}
    INTERFACE_INCLUDE_DIRECTORIES ${_sr}/include INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_sr}/include)
endfunction()
_quorben_static_lib(PkgConfig::LIBDEFLATE libdeflate.a)
_quorben_static_lib(PkgConfig::SODIUM libsodium.a)
set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_LINK_LIBRARIES advapi32)

# Header-only: fmt and spdlog compiled into each user, spdlog on our fmt.
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_sr}/include
  INTERFACE_INCLUDE_DIRECTORIES ${_sr}/include INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
  INTERFACE_LINK_LIBRARIES fmt::fmt)
foreach(t CLI11::CLI11 nlohmann_json::nlohmann_json)
  add_library(${t} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_sr}/include
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_sr}/include)
endforeach()

if(QUORBEN_BUILD_GUI)
  set(wxWidgets_CONFIG_EXECUTABLE ${_sr}/bin/wx-config)
  set(wxWidgets_CONFIG_OPTIONS --static=yes)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base aui)
  # quorben.exe is a console program: its console shows the log lines. wx-config
  # would make it a window-only one.
  list(REMOVE_ITEM wxWidgets_LIBRARIES -mwindows -Wl,--subsystem,windows)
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

if(QUORBEN_BUILD_TESTS)
  set(GTest_DIR ${_sr}/lib/cmake/GTest)
  find_package(GTest REQUIRED CONFIG)
endif()

# The programs carry the compiler's runtime (libstdc++, libgcc, winpthread)
# inside, so they start from any folder without DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 10 or later: the API level of the calls the platform layer makes.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
# localtime_r from mingw's <time.h>; the open(2) flags that Windows has no use
# for (the file module opens every file its own way) mean nothing there.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS O_CLOEXEC=0 O_NOCTTY=0 O_NONBLOCK=0 O_NOFOLLOW=0 O_DIRECTORY=0)

# The port list is SetupAPI's, not libserialport's.
add_library(PkgConfig::SERIALPORT INTERFACE IMPORTED GLOBAL)
set_property(TARGET PkgConfig::SERIALPORT PROPERTY INTERFACE_LINK_LIBRARIES setupapi advapi32)
