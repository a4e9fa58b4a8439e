# Where `cmake --install` puts things (FHS places under the prefix) and the .deb CPack
# builds from them:
#   bin/tovrek                          the command
#   lib*/libtovrek.so*                  the library, lib*/pkgconfig/tovrek.pc
#   include/tovrek/tovrek.h             the C API
#   share/tovrek/web                    the tracker's page templates and stylesheet
#   lib/systemd/system/tovrek-*@.service, lib/sysusers.d/tovrek.conf
#   share/doc/tovrek                    README and the example configuration files
include(GNUInstallDirs)

set(TOVREK_CONFIG_DIR "/etc/tovrek" CACHE PATH "Where the units look for the configuration files")
set(TOVREK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Unit folder, below the prefix unless absolute")

install(TARGETS tovrek_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tovrek LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tovrek/tovrek.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tovrek)

# The pkg-config file finds the prefix from its own place, so a staged or relocated
# install works as well as the packaged one.
file(RELATIVE_PATH TOVREK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" TOVREK_PC_TO_PREFIX "${TOVREK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/tovrek.pc.in ${PROJECT_BINARY_DIR}/tovrek.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tovrek.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrek/web)

# The units name the program by its installed path, which is known only when installing
# (a package installs under /usr whatever the build was configured with). Each prefix gets
# its own folder of configured units, so a staged install and a package built at the same
# time cannot hand each other their files.
if(IS_ABSOLUTE "${TOVREK_SYSTEMD_UNIT_DIR}")
  set(_unit_dest "${TOVREK_SYSTEMD_UNIT_DIR}")
else()
  set(_unit_dest "\${CMAKE_INSTALL_PREFIX}/${TOVREK_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  set(TOVREK_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(TOVREK_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(TOVREK_CONFIG_DIR \"${TOVREK_CONFIG_DIR}\")
  string(MD5 _units_for \"\${CMAKE_INSTALL_PREFIX}\")
  set(_units \"\")
  foreach(_cmd share tracker node get)
    set(_unit \"${PROJECT_BINARY_DIR}/systemd/\${_units_for}/tovrek-\${_cmd}@.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/tovrek-\${_cmd}@.service.in\" \"\${_unit}\" @ONLY)
    list(APPEND _units \"\${_unit}\")
  endforeach()
  file(INSTALL DESTINATION \"${_unit_dest}\" TYPE FILE FILES \${_units})
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers-tovrek.conf DESTINATION lib/sysusers.d RENAME tovrek.conf)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/etc/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME configuration.md)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/tovrek/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# `cpack -G DEB` in the build folder: tovrek_VERSION_ARCH.deb installing under /usr, with
# the shared-library dependencies worked out by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME tovrek)
set(CPACK_PACKAGE_VENDOR "TovRek")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Peer-to-peer game distribution for internet cafés")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Downloads games from a swarm of café machines, shares finished games, pushes games between machines "
       "sending only the blocks that differ, and carries a tracker with status pages. Includes the tovrek "
       "command, the libtovrek C library and header, and systemd units.")
set(CPACK_PACKAGE_CONTACT "TovRek maintainers <tovrek@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The build keeps its debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
