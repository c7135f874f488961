# Warnings and sanitizers for the project's own targets.
add_library(bootloader_warnings INTERFACE)
target_compile_options(bootloader_warnings INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${BOOTLOADER_WERROR}>:-Werror>)

if(BOOTLOADER_SANITIZE)
  add_compile_options(-fsanitize=${BOOTLOADER_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BOOTLOADER_SANITIZE})
endif()

# The access text is hashed here and then wiped from the cache, so that neither
# the sources, the binaries nor CMakeCache.txt hold it in the clear; the digest
# stays cached for later configures. -UBOOTLOADER_ACCESS_DIGEST_HEX forgets it.
set(BOOTLOADER_ACCESS_TEXT_CONFIGURED "")
if(NOT BOOTLOADER_UPDATE_ACCESS_TEXT STREQUAL "")
  string(LENGTH "${BOOTLOADER_UPDATE_ACCESS_TEXT}" _access_len)
  if(NOT BOOTLOADER_UPDATE_ACCESS_TEXT MATCHES "^[A-Za-z0-9]+$" OR NOT _access_len EQUAL 33)
    set(BOOTLOADER_UPDATE_ACCESS_TEXT "" CACHE STRING "" FORCE)
    message(FATAL_ERROR "BOOTLOADER_UPDATE_ACCESS_TEXT must be 33 ASCII letters and digits")
  endif()
  string(SHA256 _access_digest "${BOOTLOADER_UPDATE_ACCESS_TEXT}")
  set(BOOTLOADER_ACCESS_DIGEST_HEX "${_access_digest}" CACHE INTERNAL "SHA-256 of the update access text")
  # Kept for this configure only, for the test that the library holds no plain text.
  set(BOOTLOADER_ACCESS_TEXT_CONFIGURED "${BOOTLOADER_UPDATE_ACCESS_TEXT}")
  set(BOOTLOADER_UPDATE_ACCESS_TEXT "" CACHE STRING "Update access text (33 ASCII letters and digits); empty: none" FORCE)
endif()
if(NOT DEFINED BOOTLOADER_ACCESS_DIGEST_HEX)
  set(BOOTLOADER_ACCESS_DIGEST_HEX "")
endif()
