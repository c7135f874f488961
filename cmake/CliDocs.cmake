# Man pages and bash and zsh completions of the programs, generated at build
# time from each program's own --help (docs/cli-docs.sh, with help2man), so
# that they cannot drift from the options, and installed with the programs.
include(GNUInstallDirs)
find_program(HELP2MAN_EXECUTABLE help2man)
set(BOOTLOADER_CLI_DOCS_DIR ${PROJECT_BINARY_DIR}/cli-docs)

function(bootloader_cli_docs target whatis)
  # A sanitizer build is for tests, not for installing; its programs need not
  # run at build time.
  if(NOT HELP2MAN_EXECUTABLE OR BOOTLOADER_SANITIZE)
    return()
  endif()
  set(out ${BOOTLOADER_CLI_DOCS_DIR})
  set(files ${out}/man/${target}.1 ${out}/bash-completion/${target} ${out}/zsh/_${target})
  set(include ${PROJECT_SOURCE_DIR}/docs/${target}.h2m)
  add_custom_command(OUTPUT ${files}
    COMMAND sh ${PROJECT_SOURCE_DIR}/docs/cli-docs.sh $<TARGET_FILE:${target}> ${out}
            ${PROJECT_VERSION} ${whatis} ${include}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/docs/cli-docs.sh
            ${PROJECT_SOURCE_DIR}/docs/help-entries.awk ${include}
    COMMENT "Man page and completions of ${target} from its --help"
    VERBATIM)
  add_custom_target(${target}_cli_docs ALL DEPENDS ${files})
  install(FILES ${out}/man/${target}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${out}/bash-completion/${target}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${out}/zsh/_${target} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
endfunction()

if(NOT HELP2MAN_EXECUTABLE)
  message(STATUS "help2man not found: no man pages or completions (scripts/install-deps.sh installs it)")
endif()
