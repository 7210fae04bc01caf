# What `cmake --install` puts where, and the Debian package that `cpack -G DEB`
# makes of the same files. Paths are relative to the install prefix (/usr in
# the package), so a DESTDIR or another prefix moves all of them alike.

install(TARGETS quillsync-server quillsync-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The docs and the example of a first run go where Debian keeps a package's
# documentation: share/doc/quillsync and share/doc/quillsync/examples.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/operator-guide.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# systemd's own folders under the prefix, not the multiarch library folder
# that GNUInstallDirs may choose on Debian.
set(QS_UNITDIR lib/systemd/system CACHE STRING "Folder of the systemd unit, relative to the prefix")
set(QS_SYSUSERSDIR lib/sysusers.d CACHE STRING "Folder of the sysusers.d file, relative to the prefix")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quillsync.sysusers DESTINATION ${QS_SYSUSERSDIR} RENAME quillsync.conf)
# The unit names the server's and the guide's full paths, which is known only when installing
# (cpack installs under /usr whatever the build's prefix), so it is filled
# in then.
install(CODE "
  set(QS_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillsync-server\")
  set(QS_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quillsync@.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/quillsync@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QS_UNITDIR}\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/packaging/quillsync@.service\")
")

# Installing and packaging take what the build made: without this the
# package would first build every target, the whole test suite included.
# Build the server and the client before `cmake --install` or cpack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillsync)
set(CPACK_PACKAGE_VERSION ${QS_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP server of addon info blocks for game servers")
set(CPACK_PACKAGE_DESCRIPTION "Quill-Sync Server indexes the add-on packages a game server needs and
serves the list of their files, sizes and CRC-32s to the game's clients
over UDP. The package holds the server, the quillsync-client tool, a systemd
template unit (quillsync@NAME, one folder per instance under
/var/lib/quillsync) and the operator guide.")
set(CPACK_PACKAGE_CONTACT "Quill-Sync maintainers <maintainers@quillsync.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# The runtime libraries (libcurl, zlib, minizip, the C++ runtime) come from
# dpkg-shlibdeps, which reads them off the binaries (cpack finds the
# binaries with `file`); without the two tools they are named here.
find_program(QS_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QS_FILE_TOOL file)
if(QS_DPKG_SHLIBDEPS AND QS_FILE_TOOL)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libcurl4, zlib1g, libminizip1")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
