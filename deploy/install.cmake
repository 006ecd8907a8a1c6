# Installing at the plant: the program, the display pages, the example configurations, the
# systemd unit with its user and working directory, the udev sample and the README; and the
# Debian package of all that (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS tovrik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tovrik-fetch RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tovrik)
install(DIRECTORY html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrik/html)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrik/examples)
install(FILES deploy/99-tovrik-com.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrik/udev)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit and the working directory name where the program and the pages are; that is known
# only when installing (cpack installs under its own prefix), so they are filled in then.
set(TOVRIK_DEPLOY_OUT ${CMAKE_CURRENT_BINARY_DIR}/deploy)
install(CODE "
  set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
  set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/deploy/tovrik.service.in\"
                 \"${TOVRIK_DEPLOY_OUT}/tovrik.service\" @ONLY)
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/deploy/tovrik.tmpfiles.in\"
                 \"${TOVRIK_DEPLOY_OUT}/tovrik.tmpfiles\" @ONLY)
")
# systemd looks below /usr/lib and /usr/local/lib alike, whatever the libraries' directory.
install(FILES ${TOVRIK_DEPLOY_OUT}/tovrik.service DESTINATION lib/systemd/system)
install(FILES ${TOVRIK_DEPLOY_OUT}/tovrik.tmpfiles DESTINATION lib/tmpfiles.d RENAME tovrik.conf)
install(FILES deploy/tovrik.sysusers DESTINATION lib/sysusers.d RENAME tovrik.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovrik)
set(CPACK_PACKAGE_VENDOR "tovrik")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "boiler-house controller: RS-485 master, live data over Redis and HTTP, plant display")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tovrik developers")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The runtime libraries come from what the program links (dpkg-shlibdeps); the maintainer
# scripts use systemd's sysusers and tmpfiles; Redis may as well run on another machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
