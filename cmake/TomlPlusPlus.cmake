# toml++ for the fleet's manifests: its CMake package (Debian's shared
# library) when there is one, else its headers wherever find_path finds them,
# used header-only (under a cross build only in the staging folder).
if(NOT TARGET bootloader_toml)
  find_package(tomlplusplus CONFIG QUIET)
  add_library(bootloader_toml INTERFACE)
  if(TARGET tomlplusplus::tomlplusplus)
    target_link_libraries(bootloader_toml INTERFACE tomlplusplus::tomlplusplus)
  else()
    find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
    target_include_directories(bootloader_toml SYSTEM INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
    target_compile_definitions(bootloader_toml INTERFACE TOML_HEADER_ONLY=1)
  endif()
endif()
