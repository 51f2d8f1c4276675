# The Debian package for Linux sites, built with `cpack -G DEB` in a build
# folder: the executable in /usr/bin, its systemd unit in /usr/lib/systemd/system (the one that
# `site-collector service install` writes for that executable and the data
# folder /var/lib/korval-site-collector; tests check they are the same) and
# that data folder, owner-only (0700, root's: the unit runs as root). The
# maintainer scripts enable and start the unit where systemd runs, and stop
# it before removal; the data folder outlives the package.
install(TARGETS site-collector RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korval-site-collector.service DESTINATION lib/systemd/system)
install(DIRECTORY DESTINATION /var/lib/korval-site-collector
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CPACK_PACKAGE_NAME korval-site-collector)
set(CPACK_PACKAGE_VENDOR "Korval Dev")
set(CPACK_PACKAGE_CONTACT "Korval Dev")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Site collector: read-only generator collection with a durable local queue")
string(REGEX REPLACE "^v" "" CPACK_PACKAGE_VERSION "${SC_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
