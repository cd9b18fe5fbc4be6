# Two Debian packages from packaging/'s install rules, one per component.
# CPack's DEB generator rather than debhelper: the packages are made from the
# build that the tests just ran (`make package` adds minutes, not a second
# build of the whole tree under dpkg-buildpackage), from the same install rules
# `cmake --install` uses, and dpkg-shlibdeps still computes what they depend on.
# What debhelper would have written (maintainer scripts, conffiles) is in
# packaging/debian/, by hand.

# The Debian revision is the changelog's: its top entry names the version.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog _kolvane_top LIMIT_COUNT 1)
if(NOT _kolvane_top MATCHES "^kolvane \\(([^)-]+)-([^)]+)\\) ")
    message(FATAL_ERROR "packaging/changelog: the top line is not \"kolvane (VERSION-REVISION) ...\": ${_kolvane_top}")
endif()
set(KOLVANE_CHANGELOG_VERSION ${CMAKE_MATCH_1})
set(KOLVANE_PACKAGE_REVISION ${CMAKE_MATCH_2})
if(NOT KOLVANE_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
    # The packages would carry an entry for another version (tests/package says so too).
    message(WARNING "packaging/changelog's top entry is ${KOLVANE_CHANGELOG_VERSION}, the project is "
        "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()

set(KOLVANE_PACKAGE_MAINTAINER
    "kolvane maintainers <maintainers@users.noreply.c-seed-84ce449e.example>"
    CACHE STRING "The Maintainer of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The install rules lay out the packages' root (packaging/layout.cmake).
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL station phone-sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KOLVANE_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kolvane)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from the binaries' links; liblog sits in the distribution's private
# android folder, where dpkg-shlibdeps would not look by itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ANDROID_LOG_LIBRARY_DIR})

set(CPACK_DEBIAN_STATION_PACKAGE_NAME kolvane-station)
# No library link shows these: postinst makes the service's user with adduser.
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_STATION_PACKAGE_SUGGESTS "kolvane-phone-sim")
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_COMPONENT_STATION_DESCRIPTION
    "factory test station for handsets over the diag link
kolvane-station sends the diag commands of a handset's factory-test
application to phones over USB serial ports or TCP, runs factory
sequences on several phones at once, keeps every result in a store
(SQLite or PostgreSQL), and serves an operator panel in the browser.
The panel runs as the kolvane-station service under a user of its own;
/dev/kolvane/SERIAL names each phone's USB serial port by its serial.")

set(CPACK_DEBIAN_PHONE-SIM_PACKAGE_NAME kolvane-phone-sim)
# The phone's application is Java 17 byte code, run by the script; no link shows it.
set(CPACK_DEBIAN_PHONE-SIM_PACKAGE_DEPENDS "default-jre-headless (>= 2:1.17) | java17-runtime-headless")
set(CPACK_DEBIAN_PHONE-SIM_PACKAGE_SUGGESTS "kolvane-station")
set(CPACK_COMPONENT_PHONE-SIM_DESCRIPTION
    "simulated handset for kolvane-station, for labs without phones
kolvane-phone runs the factory-test library under test in a Java
virtual machine, over simulated drivers, kernel files and platform
services, and serves the diag link on a TCP port or a pseudo-terminal
as a phone's USB serial port would. It can play a unit with any of the
defects a factory sequence must catch.")

include(CPack)
