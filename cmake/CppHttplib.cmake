# cpp-httplib for the station's web view (`bootload fleet --serve`,
# `bootload results --serve`). Debian's libcpp-httplib-dev is a shared
# library whose header only declares, built with OpenSSL, zlib and Brotli:
# its pkg-config flags are taken as they are, so that the header's types are
# those the library was built with. A cross build (Windows) has no such
# library: the tool is built there without the server, and --serve says so.
if(NOT TARGET bootloader_httplib AND NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(BOOTLOADER_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
  endif()
  if(BOOTLOADER_HTTPLIB_FOUND)
    add_library(bootloader_httplib INTERFACE)
    target_link_libraries(bootloader_httplib INTERFACE PkgConfig::BOOTLOADER_HTTPLIB)
  else()
    message(STATUS "cpp-httplib not found: bootload is built without its web view "
                   "(scripts/install-deps.sh installs libcpp-httplib-dev)")
  endif()
endif()
