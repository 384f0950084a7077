# The Debian package of the four tools and their manual pages:
#   cpack -G DEB        (in a build tree)
# makes spool-tools_<version>_<arch>.deb, installing into /usr. Its library
# dependencies come from dpkg-shlibdeps (Debian packages dpkg-dev and file).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME spool-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Spool tools maintainers")
set(CPACK_PACKAGE_CONTACT "Spool tools maintainers <spool-tools@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exit-status tools for the maintenance scripts of a news spool")
set(CPACK_PACKAGE_DESCRIPTION
  "Four small programs that shell scripts and cron jobs call to look after a
news spool. Each runs once, prints nothing when all goes well, and answers
through its exit status: artindex rebuilds the history file of Message-IDs
under a lock, unjammer deletes the lock files a run cut short left behind,
duecheck tells whether an interval has passed since the time in a stamp
file, and hourgate whether the time of day lies inside a daily window.")
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
