# The Debian package (make deb): the worker, its desktop entry and icon, a man
# page made from --help, the README and the copyright, with dependencies that
# dpkg-shlibdeps computes from the binary's libraries. No maintainer scripts:
# the package changes nothing in users' homes (starting on login stays the
# worker's own switch, which writes the user's unit itself).
string(REGEX REPLACE "^v" "" DEB_VERSION "${MORVALIN_VERSION}")
set(DEB_MAINTAINER "morvalin-client developers <developers@morvalin.org>")
string(TIMESTAMP DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
set(DOC_DIR share/doc/morvalin-client)

# The man page from the program's own --help (HOME=~ keeps this machine's home
# out of the default data directory the help text shows).
find_program(HELP2MAN help2man)
if(HELP2MAN)
  add_custom_command(
    OUTPUT ${PKG_OUT}/morvalin-client.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PKG_OUT}
    COMMAND ${CMAKE_COMMAND} -E env "HOME=~" ${HELP2MAN} --locale=C.UTF-8 --no-discard-stderr --no-info
            --version-string=${MORVALIN_VERSION} --section=1
            --include=${CMAKE_SOURCE_DIR}/packaging/morvalin-client.h2m
            --output=${PKG_OUT}/morvalin-client.1 $<TARGET_FILE:morvalin-client>
    COMMAND ${CMAKE_COMMAND} -DFILE=${PKG_OUT}/morvalin-client.1 -P ${CMAKE_SOURCE_DIR}/packaging/manpage-dashes.cmake
    COMMAND gzip -9nf ${PKG_OUT}/morvalin-client.1
    DEPENDS morvalin-client ${CMAKE_SOURCE_DIR}/packaging/morvalin-client.h2m
            ${CMAKE_SOURCE_DIR}/packaging/manpage-dashes.cmake
    COMMENT "Writing the man page from --help")
  add_custom_target(manpage ALL DEPENDS ${PKG_OUT}/morvalin-client.1.gz)
  install(FILES ${PKG_OUT}/morvalin-client.1.gz DESTINATION share/man/man1)
endif()

configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${PKG_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PKG_OUT}/changelog.gz
  COMMAND gzip -9nc ${PKG_OUT}/changelog > ${PKG_OUT}/changelog.gz
  DEPENDS ${PKG_OUT}/changelog)
add_custom_target(deb_changelog ALL DEPENDS ${PKG_OUT}/changelog.gz)

install(TARGETS morvalin-client RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/morvalin-client.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/src/tray/icons/ready.png DESTINATION share/icons/hicolor/32x32/apps
        RENAME morvalin-client.png)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${PKG_OUT}/changelog.gz DESTINATION ${DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${DOC_DIR})

# cpack builds only what the package holds (make deb names those targets),
# not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvalin-client)
set(CPACK_PACKAGE_VERSION ${DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "${DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "worker of the Morvalin compute network")
set(CPACK_PACKAGE_DESCRIPTION "The worker keeps one outbound WebSocket to the network's manager, runs
local inference engines, executes the work units it is sent and signs every
result with its own key. The owner follows and controls it on a dashboard
served on the loopback interface.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links come from dpkg-shlibdeps; libarchive, which
# the program opens only to unpack an engine build, is named here and the
# discovered ones are added to it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${PKG_OUT})
include(CPack)
