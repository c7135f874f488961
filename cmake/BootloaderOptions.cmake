# Warnings and sanitizers for the project's own targets.
add_library(bootloader_warnings INTERFACE)
target_compile_options(bootloader_warnings INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${BOOTLOADER_WERROR}>:-Werror>)

# The values shared with the units are bytes. A value outside 0..255 or not a C
# integer literal (decimal, 0x hexadecimal, 0 octal) would reach the units cut
# to a byte, or break the build far from its cause: it stops the configure.
function(bootloader_require_byte name)
  set(text "${${name}}")
  set(value "")
  if(text MATCHES "^0[xX][0-9a-fA-F]+$" AND text MATCHES "^0[xX]0*([0-9a-fA-F]?[0-9a-fA-F]?)$")
    math(EXPR value "0x0${CMAKE_MATCH_1}")
  elseif(text MATCHES "^[1-9][0-9]?[0-9]?$")
    set(value "${text}")
  elseif(text MATCHES "^0+([0-7]?[0-7]?[0-7]?)$")
    set(value 0)
    set(octal "${CMAKE_MATCH_1}")
    while(NOT octal STREQUAL "")
      string(SUBSTRING "${octal}" 0 1 digit)
      string(SUBSTRING "${octal}" 1 -1 octal)
      math(EXPR value "${value} * 8 + ${digit}")
    endwhile()
  endif()
  if(value STREQUAL "" OR value GREATER 255)
    message(FATAL_ERROR "${name} is '${text}': it must be 0 to 255, as a decimal, 0x hexadecimal "
                        "or 0 octal integer literal")
  endif()
endfunction()
bootloader_require_byte(BOOTLOADER_UNLOCK_MASK)
bootloader_require_byte(BOOTLOADER_ERASE_CONFIRM)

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
