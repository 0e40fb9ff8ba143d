# Install layout and the Debian packages (cpack -G DEB in a Release build).
# One build gives three packages, one per install component:
#   gui   -> quorben        the window, its menu entry and icon (needs a CJK font)
#   cli   -> quorben-cli    the headless tool: no wxWidgets, no font
#   vchip -> quorben-vchip  the virtual chip, for test benches
include(GNUInstallDirs)

set(QUORBEN_PACKAGE_MAINTAINER "Quorben developers <maintainers@quorben.org>"
    CACHE STRING "Maintainer field of the Debian packages and of their changelog")
# The Debian revision of this upstream version: 3.9.10-1.
set(QUORBEN_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
set(QUORBEN_DEB_VERSION ${PROJECT_VERSION}-${QUORBEN_DEB_REVISION})

set(_deb_packages quorben-cli quorben-vchip)
set(_deb_component_quorben-cli cli)
set(_deb_component_quorben-vchip vchip)
set(_deb_copyright_licences_quorben-cli MIT BSD-3-clause)
set(_deb_copyright_licences_quorben-vchip MIT BSD-3-clause)
set(_deb_man_quorben-cli quorben-cli)
set(_deb_man_quorben-vchip quorben-vchip)

install(TARGETS quorben-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(TARGETS quorben-vchip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vchip)
if(TARGET quorben)
  list(PREPEND _deb_packages quorben)
  set(_deb_component_quorben gui)
  set(_deb_copyright_licences_quorben MIT)
  set(_deb_man_quorben quorben)
  install(TARGETS quorben RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorben.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT gui)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorben.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
endif()

# Each package's man page (it carries the version), its Debian changelog and
# its machine-readable copyright file; Debian wants the first two compressed,
# without a time stamp.
find_program(QUORBEN_GZIP gzip REQUIRED)
set(_deb_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
configure_file(${_deb_dir}/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${QUORBEN_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
set(_deb_generated ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(pkg ${_deb_packages})
  set(comp ${_deb_component_${pkg}})
  set(page ${_deb_man_${pkg}})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${QUORBEN_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1)
  list(APPEND _deb_generated ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${comp})

  # The package's own paragraphs, then the full text of each licence they name.
  file(READ ${_deb_dir}/copyright/${pkg}.in _copyright)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deb_dir}/copyright/${pkg}.in)
  foreach(licence ${_deb_copyright_licences_${pkg}})
    file(READ ${_deb_dir}/copyright/${licence} _text)
    string(APPEND _copyright "${_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deb_dir}/copyright/${licence})
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/${pkg}/copyright CONTENT "${_copyright}" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/${pkg}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${comp})
  if(EXISTS ${_deb_dir}/${pkg}.lintian-overrides)
    install(FILES ${_deb_dir}/${pkg}.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ${pkg} COMPONENT ${comp})
  endif()
endforeach()
add_custom_target(quorben_man ALL DEPENDS ${_deb_generated})

set(CPACK_PACKAGE_NAME quorben)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUORBEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORBEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORBEN_DEB_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME quorben)
# The state tiles carry Chinese second lines.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_GUI_DESCRIPTION "desktop tool that writes firmware into ZAN microcontrollers
Writes firmware into the SPI flash of ZAN microcontrollers over serial
ports and rfc2217:// network ports, and verifies every image: a window for
development and for factory lines of up to twenty ports.
The same downloads without a window are in quorben-cli.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME quorben-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION "headless tool that writes firmware into ZAN microcontrollers
Writes firmware into the SPI flash of ZAN microcontrollers over serial
ports and rfc2217:// network ports, verifies every image, erases and reads
chips, for scripts and production lines. Needs no window system: it
pulls in neither wxWidgets nor fonts.")

set(CPACK_DEBIAN_VCHIP_PACKAGE_NAME quorben-vchip)
set(CPACK_DEBIAN_VCHIP_DESCRIPTION "virtual ZAN microcontroller for test benches
Stands in for a ZAN chip on a pseudo-terminal or an RFC 2217 socket: its
boot loader, SPI flash, eFuses and reset wiring, so that quorben and
quorben-cli can be tried and tested without hardware.")

set(CPACK_COMPONENTS_ALL cli vchip)
if(TARGET quorben)
  list(PREPEND CPACK_COMPONENTS_ALL gui)
endif()
include(CPack)
