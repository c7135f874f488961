# The Debian package (`cpack -G DEB` in a build tree, or `make package-deb`):
# the library, its headers, its CMake and pkg-config files, the programs, their
# man pages and their bash and zsh completions, all under /usr.
set(CPACK_PACKAGE_NAME bootloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Firmware update of embedded units over a serial line, UDP or TCP")
set(CPACK_PACKAGE_DESCRIPTION
    "A C++20 library with which a host program updates the firmware of an embedded unit, the bootload tool on it, and bootload-unit, an emulated unit for tests without hardware.")
set(CPACK_PACKAGE_CONTACT "Bootloader maintainers <bootloader@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The programs' own library needs (libc6, libstdc++6...), as dpkg-shlibdeps
# finds them; headers need the compiler that builds against them.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libtomlplusplus3")
endif()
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
