# Looks for the update access text (from the environment, never from a file of
# the build) in every file of the build tree and of a scratch install tree.
if("$ENV{BOOTLOADER_TEST_ACCESS_TEXT}" STREQUAL "")
  message(STATUS "access text check skipped: BOOTLOADER_TEST_ACCESS_TEXT is not set")
  return()
endif()
file(REMOVE_RECURSE ${INSTALL_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${INSTALL_DIR}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${INSTALL_DIR} failed")
endif()
# grep: 0 found, 1 not found, more: it could not read.
execute_process(COMMAND grep -rlF -e "$ENV{BOOTLOADER_TEST_ACCESS_TEXT}" ${BUILD_DIR} ${INSTALL_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE files)
file(REMOVE_RECURSE ${INSTALL_DIR})
if(rc EQUAL 0)
  message(FATAL_ERROR "the access text stands in the clear in:\n${files}")
elseif(NOT rc EQUAL 1)
  message(FATAL_ERROR "the search for the access text failed (grep exit ${rc})")
endif()
message(STATUS "the access text is nowhere in ${BUILD_DIR} or the install tree")
