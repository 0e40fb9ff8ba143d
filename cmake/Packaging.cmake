# Install layout and the Debian package (cpack -G DEB in a Release build).
include(GNUInstallDirs)

install(TARGETS quorben-cli quorben-vchip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quorben)
  install(TARGETS quorben RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorben.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorben.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# Man pages carry the version; Debian wants them compressed.
find_program(QUORBEN_GZIP gzip REQUIRED)
foreach(page quorben-cli quorben-vchip)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${QUORBEN_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1)
  list(APPEND _man_pages ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(quorben_man ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME quorben)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorben maintainers <quorben@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial flash download tool for ZAN microcontrollers")
set(CPACK_PACKAGE_DESCRIPTION "Writes firmware into ZAN microcontrollers over serial ports and\
 rfc2217:// network ports: a desktop tool (quorben) for development and\
 factory lines of up to twenty ports, a headless tool (quorben-cli) for scripts\
 and production lines, and a virtual chip (quorben-vchip) to try both without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The state tiles carry Chinese second lines.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk")
set(CPACK_STRIP_FILES ON)
include(CPack)
