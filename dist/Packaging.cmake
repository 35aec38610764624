# `cpack -G DEB` in a build directory: the Debian package of what
# dist/CMakeLists.txt installs. Its version is the project's, as is the
# window's version label (build_config.h).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kestrune developers")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and download the official ROM packages of a phone")
set(CPACK_PACKAGE_DESCRIPTION "Kestrune is a small desktop tool for phone owners. Pick a model and
edition from the list; Kestrune reads the maker's ROM list page for it and
shows up to five ROM versions, each with its fastboot and recovery package.
A click on a package hands it to the web browser, to the clipboard, or to
the aria2 download manager under its proper file name.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTRUNE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUNE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/kestrune/kestrune")
# Depends from the binary's shared libraries (dpkg-shlibdeps, in dpkg-dev),
# and libcurl, which the program loads by name (dlopen "libcurl.so.4") at its
# first use, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
# The download manager, the Chinese font the windows are drawn for, Qt's own
# Chinese texts (message box buttons) and the Wayland platform plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "aria2, fonts-wqy-microhei, qt6-translations-l10n, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
