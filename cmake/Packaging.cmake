# The Debian package of the four tools and their manual pages:
#   cpack -G DEB        (in a build tree)
# makes spool-tools_<version>_<arch>.deb, installing into /usr. Its library
# dependencies come from dpkg-shlibdeps (Debian packages dpkg-dev and file).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME spool-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: the package is built from the released source, which
# has no debian/ directory of its own.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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

# What Debian asks of every package and a plain install has no use for: the
# machine-readable copyright and the Debian changelog, gzipped, in the
# package's documentation directory. CPack runs this script into its staging
# tree only.
set(debian_doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc)
add_custom_command(OUTPUT ${debian_doc}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${debian_doc}
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog
          ${debian_doc}/changelog.Debian.gz
  DEPENDS cmake/debian/changelog
  VERBATIM)
add_custom_target(debian_doc ALL DEPENDS ${debian_doc}/changelog.Debian.gz)
configure_file(cmake/debian/install-doc.cmake.in ${debian_doc}/install-doc.cmake @ONLY)
set(CPACK_INSTALL_SCRIPTS ${debian_doc}/install-doc.cmake)
include(CPack)
