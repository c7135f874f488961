# Warnings and sanitizers for the project's own targets.
add_library(bootloader_warnings INTERFACE)
target_compile_options(bootloader_warnings INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${BOOTLOADER_WERROR}>:-Werror>)

if(BOOTLOADER_SANITIZE)
  add_compile_options(-fsanitize=${BOOTLOADER_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BOOTLOADER_SANITIZE})
endif()

# The access text is hashed here; the plain text never reaches the sources.
if(BOOTLOADER_UPDATE_ACCESS_TEXT STREQUAL "")
  set(BOOTLOADER_ACCESS_DIGEST_HEX "")
else()
  if(NOT BOOTLOADER_UPDATE_ACCESS_TEXT MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "BOOTLOADER_UPDATE_ACCESS_TEXT must be 33 ASCII letters and digits")
  endif()
  string(LENGTH "${BOOTLOADER_UPDATE_ACCESS_TEXT}" _access_len)
  if(NOT _access_len EQUAL 33)
    message(FATAL_ERROR "BOOTLOADER_UPDATE_ACCESS_TEXT must be 33 ASCII letters and digits")
  endif()
  string(SHA256 BOOTLOADER_ACCESS_DIGEST_HEX "${BOOTLOADER_UPDATE_ACCESS_TEXT}")
endif()
