# Configures the project (library only) in a scratch tree with each value
# below: the bad ones must stop the configure with the variable named, the good
# ones must pass. Both settings go through one check; the second gets a few.
cmake_minimum_required(VERSION 3.25)
set(BOOTLOADER_UNLOCK_MASK_bad 256 -1 0x100 0400 5A 0x 1.0 "" 165u 99999999999999999999)
set(BOOTLOADER_UNLOCK_MASK_good 0 255 0xff 0377)
set(BOOTLOADER_ERASE_CONFIRM_bad 0x1C3 abc)
set(BOOTLOADER_ERASE_CONFIRM_good 0xC3)
foreach(name BOOTLOADER_UNLOCK_MASK BOOTLOADER_ERASE_CONFIRM)
  foreach(kind bad good)
    foreach(value IN LISTS ${name}_${kind})
      file(REMOVE_RECURSE ${WORK_DIR})
      execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_CXX_COMPILER=${CXX}
                -DBOOTLOADER_BUILD_TESTS=OFF -DBOOTLOADER_BUILD_TOOLS=OFF "-D${name}=${value}"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
      if(kind STREQUAL "bad" AND (rc EQUAL 0 OR NOT err MATCHES "${name} is '"))
        message(FATAL_ERROR "${name}='${value}' was not refused (exit ${rc}): ${err}")
      elseif(kind STREQUAL "good" AND NOT rc EQUAL 0)
        message(FATAL_ERROR "${name}='${value}' was refused: ${err}")
      endif()
      message(STATUS "${name}='${value}': ${kind}, as expected")
    endforeach()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
