# The Debian package (`cpack -G DEB` in a build tree, or `make package-deb`):
# the library, its headers, its CMake and pkg-config files, the programs, their
# man pages and their bash and zsh completions, all under /usr, and the
# documents Debian keeps of every package in /usr/share/doc/bootloader: the
# README, the copyright file and the changelog (packaging/debian/).
if(NOT WIN32)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/bootloader)
  set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  # gzip -9n: the smallest file, with no name or time in it.
  add_custom_command(OUTPUT ${changelog}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
            ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    VERBATIM)
  add_custom_target(bootloader_changelog ALL DEPENDS ${changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${changelog}
          DESTINATION ${doc_dir})
  # The guides and examples beside the README, where its links lead.
  file(GLOB guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${guides} DESTINATION ${doc_dir}/docs)
  install(FILES ${PROJECT_SOURCE_DIR}/python/README.md DESTINATION ${doc_dir}/python)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${doc_dir}/examples
          USE_SOURCE_PERMISSIONS)
endif()
set(CPACK_PACKAGE_NAME bootloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firmware update of embedded units over a serial line, UDP or TCP")
# Lines of at most 80 characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION
    "A C++20 library with which a host program updates the firmware of an
embedded unit, the bootload tool on it (with a fleet runner for many units at
once), and bootload-unit, an emulated unit for tests without hardware.")
set(CPACK_PACKAGE_CONTACT "Bootloader maintainers <bootloader@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The programs' own library needs (libc6, libstdc++6...), as dpkg-shlibdeps
# finds them; headers need the compiler that builds against them.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
# SQLite is loaded by a run's first database, so dpkg-shlibdeps does not see
# it; the results databases and the PostgreSQL spool need it.
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libsqlite3-0, libcpp-httplib0.11")
endif()
# The PostgreSQL client is loaded only by a run that records into PostgreSQL,
# so dpkg-shlibdeps does not see it either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpq5")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, cmake, pkg-config")
set(CPACK_SOURCE_IGNORE_FILES "/build.*/" "/\\\\.git/")
# Windows: `cpack -G ZIP` in the build folder packs what `cmake --install`
# installs (bootload.exe, bootload-unit.exe, the static library, headers, CMake
# package files).
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME bootloader-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  unset(CPACK_PACKAGING_INSTALL_PREFIX)
endif()
include(CPack)
