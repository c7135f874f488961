# toml++ for the fleet's manifests, header-only from its headers wherever
# find_path finds them (under a cross build only in the staging folder). Its
# Debian shared library is left aside: it costs every start of the tool about
# a millisecond for a reader that only the fleet uses, and one source file
# (fleet/Manifest.cpp) compiles it instead.
if(NOT TARGET bootloader_toml)
  add_library(bootloader_toml INTERFACE)
  find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
  target_include_directories(bootloader_toml SYSTEM INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
  target_compile_definitions(bootloader_toml INTERFACE TOML_HEADER_ONLY=1)
endif()
