# CLI11 (header only) for the programs that parse a command line: its CMake
# package when there is one, else its headers wherever find_path finds them
# (under a cross build only in the staging folder).
if(NOT TARGET bootloader_cli11)
  find_package(CLI11 CONFIG QUIET)
  add_library(bootloader_cli11 INTERFACE)
  if(TARGET CLI11::CLI11)
    target_link_libraries(bootloader_cli11 INTERFACE CLI11::CLI11)
  else()
    find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
    target_include_directories(bootloader_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
  endif()
endif()
