# Installation and the Debian package: quarvell (x86-64, QRVL64) or quarvell32 (i686, QRVL32).
# The program folder goes to /usr/lib/<package>/ with the layout the program expects (the
# executables, locale/, tools/); /usr/bin gets a launcher for the window and the command line.
# The program itself keeps its data in the user's XDG folders, never beside itself.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QRVL_PACKAGE_NAME quarvell)
  set(QRVL_CLI_LAUNCHER qrvl-cli)
  set(QRVL_DESKTOP_NAME Quarvell)
else()
  # Its own names, so that both packages can be installed side by side.
  set(QRVL_PACKAGE_NAME quarvell32)
  set(QRVL_CLI_LAUNCHER qrvl-cli32)
  set(QRVL_DESKTOP_NAME "Quarvell (32-bit)")
endif()
set(QRVL_LAUNCHER ${QRVL_PACKAGE_NAME})
set(QRVL_PACKAGE_MAINTAINER "Quarvell developers <developers@quarvell.example>"
  CACHE STRING "Maintainer field of the Debian package")

include(GNUInstallDirs)
set(qrvl_libdir lib/${QRVL_PACKAGE_NAME})

if(TARGET ${QRVL_PROGRAM_NAME})
  install(TARGETS ${QRVL_PROGRAM_NAME} RUNTIME DESTINATION ${qrvl_libdir})
endif()
install(TARGETS qrvl-cli RUNTIME DESTINATION ${qrvl_libdir})
if(TARGET NifSkope)
  install(TARGETS NifSkope RUNTIME DESTINATION ${qrvl_libdir}/tools/nifskope)
endif()
foreach(tool bsaunpak Archive)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${qrvl_libdir}/tools)
  endif()
endforeach()
file(GLOB qrvl_installed_languages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/locale/*.lng)
install(FILES ${qrvl_installed_languages} DESTINATION ${qrvl_libdir}/locale)

# Launchers are relative links into the program folder: the program finds its folder
# through /proc/self/exe, which names the real file.
set(qrvl_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${qrvl_links})
set(qrvl_launchers ${QRVL_CLI_LAUNCHER}:qrvl-cli)
if(TARGET ${QRVL_PROGRAM_NAME})
  list(APPEND qrvl_launchers ${QRVL_LAUNCHER}:${QRVL_PROGRAM_NAME})
endif()
foreach(pair ${qrvl_launchers})
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 link)
  list(GET pair 1 target)
  file(CREATE_LINK ../${qrvl_libdir}/${target} ${qrvl_links}/${link} SYMBOLIC)
  install(FILES ${qrvl_links}/${link} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

if(TARGET ${QRVL_PROGRAM_NAME})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/quarvell.desktop.in
    ${CMAKE_BINARY_DIR}/packaging/${QRVL_PACKAGE_NAME}.desktop @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${QRVL_PACKAGE_NAME}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quarvell.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${QRVL_PACKAGE_NAME}.svg)
endif()

# Debian wants the copyright and a compressed changelog in the package's doc folder.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(QRVL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${QRVL_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(qrvl_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QRVL_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QRVL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QRVL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(DEFINED QRVL_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QRVL_DEB_ARCHITECTURE})
endif()
# Library dependencies come from dpkg-shlibdeps over the installed programs; the window
# opens the log and links through xdg-open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes a game's mod assets smaller in place (${QRVL_PROGRAM_NAME})")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quarvell re-encodes DDS textures to DXT1, DXT5 or R5G6B5 with power-of-two
sizes and full mip chains, rewrites NIF meshes with its mesh tool, and
unpacks, optimizes and repacks BSA archives. Files already handled are
skipped by their MD5; excluded files are never touched.
.
This package holds the ${QRVL_PROGRAM_NAME} build: the window (${QRVL_LAUNCHER}),
the command line (${QRVL_CLI_LAUNCHER}) and the mesh and archive tools.")
include(CPack)
