# Man pages and bash and zsh completions of the programs, generated at build
# time from each program's own --help (docs/cli-docs.sh, with help2man), so
# that they cannot drift from the options, and installed with the programs.
include(GNUInstallDirs)
find_program(HELP2MAN_EXECUTABLE help2man)
set(BOOTLOADER_CLI_DOCS_DIR ${PROJECT_BINARY_DIR}/cli-docs)

function(bootloader_cli_docs target whatis)
  # A sanitizer build is for tests, not for installing; its programs need not
  # run at build time. A cross build's programs cannot run on the build machine
  # (the Windows zip holds no man pages).
  if(NOT HELP2MAN_EXECUTABLE OR BOOTLOADER_SANITIZE OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(out ${BOOTLOADER_CLI_DOCS_DIR})
  set(files ${out}/man/${target}.1 ${out}/man/${target}.1.gz ${out}/bash-completion/${target}
            ${out}/zsh/_${target})
  set(include ${PROJECT_SOURCE_DIR}/docs/${target}.h2m)
  add_custom_command(OUTPUT ${files}
    COMMAND sh ${PROJECT_SOURCE_DIR}/docs/cli-docs.sh $<TARGET_FILE:${target}> ${out}
            ${PROJECT_VERSION} ${whatis} ${include}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$0.gz\"" ${out}/man/${target}.1
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/docs/cli-docs.sh
            ${PROJECT_SOURCE_DIR}/docs/help-entries.awk ${include}
    COMMENT "Man page and completions of ${target} from its --help"
    VERBATIM)
  add_custom_target(${target}_cli_docs ALL DEPENDS ${files})
  # Installed compressed, as Debian and man expect them (gzip -n: no name or
  # time in the file, so that two builds give the same bytes).
  install(FILES ${out}/man/${target}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${out}/bash-completion/${target}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${out}/zsh/_${target} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
endfunction()

# bootload-fleet(5), the manifest, from the manifest's section of docs/FLEETS.md.
function(bootloader_fleet_man)
  if(BOOTLOADER_SANITIZE OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(page ${BOOTLOADER_CLI_DOCS_DIR}/man/bootload-fleet.5)
  set(guide ${PROJECT_SOURCE_DIR}/docs/FLEETS.md)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BOOTLOADER_CLI_DOCS_DIR}/man
    COMMAND sh ${PROJECT_SOURCE_DIR}/docs/fleet-man.sh ${guide} ${PROJECT_VERSION} ${page}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$0.gz\"" ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/fleet-man.sh ${guide}
    COMMENT "Man page bootload-fleet(5) from docs/FLEETS.md"
    VERBATIM)
  add_custom_target(bootload_fleet_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
endfunction()

if(NOT HELP2MAN_EXECUTABLE)
  message(STATUS "help2man not found: no man pages or completions (scripts/install-deps.sh installs it)")
endif()
