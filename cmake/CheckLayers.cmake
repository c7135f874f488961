# The layer rule: a file may include headers of its own layer and of layers
# below it, never of a layer above.
#
#   core < platform < comms < interface < {packet, legacy, simulation} < {tools, emulator, python}
#
# The three variants are siblings and never include each other; tools/,
# emulator/ and python/ (the bindings) include only public headers
# (<bootloader/...>), and a public header (include/bootloader/<layer>/)
# includes no private one ("layer/...").
#
# The OS is reached only through the seams: a header of the OS (POSIX's,
# Windows', the C library's <signal.h>) is included only under
# src/platform/<os>/, tools/<tool>/os/ and emulator/os/.
#
# Scans src/<layer>/, include/bootloader/<layer>/, tools/, emulator/ and
# python/ under ROOT and fails, naming every offending line, when one breaks the rule.
#   cmake -DROOT=<source tree> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "CheckLayers.cmake: set -DROOT=<source tree>")
endif()

set(rank_core 0)
set(rank_platform 1)
set(rank_comms 2)
set(rank_interface 3)
set(rank_packet 4)
set(rank_legacy 4)
set(rank_simulation 4)
set(rank_tools 5)
set(rank_emulator 5)
set(rank_python 5)
set(layers core platform comms interface packet legacy simulation tools emulator python)

# The headers of the OS: POSIX's and Linux's (and the C library's <signal.h>,
# whose portable form is <csignal>), and Windows'. Compiler headers such as
# <immintrin.h> are no OS header.
set(os_header_regex "^(sys|netinet|arpa|net|linux|asm|mach)/|^(unistd|fcntl|termios|signal|pthread|poll|pty|netdb|dirent|dlfcn|spawn|sched|semaphore|syslog|pwd|grp|ifaddrs|libgen|glob|fnmatch|wordexp|aio|utmp|windows|winsock|winsock2|ws2tcpip|ws2def|mswsock|iphlpapi|io|process|direct|conio|tchar|setupapi|winioctl|devguid|shlobj|winbase|windef|winnt|winuser|afunix)\\.h$")
# Where the OS may be included: the OS seams' backend folders.
set(os_seam_regex "^(src/platform/[A-Za-z0-9_]+/|tools/([A-Za-z0-9_]+/)?os/|emulator/os/)")

set(violations "")
set(nFiles 0)

# Checks one file of `layer`; `public` is TRUE for a header under include/.
function(check_file path layer public)
  file(STRINGS "${path}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  file(RELATIVE_PATH shown "${ROOT}" "${path}")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>" AND CMAKE_MATCH_1 MATCHES "${os_header_regex}"
       AND NOT shown MATCHES "${os_seam_regex}")
      string(STRIP "${line}" stripped)
      list(APPEND found "${shown}: ${stripped}: an OS header outside the OS seams")
      continue()
    endif()
    set(target "")
    set(private FALSE)
    if(line MATCHES "#[ \t]*include[ \t]*<bootloader/([A-Za-z_]+)/")
      set(target "${CMAKE_MATCH_1}")
    elseif(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z_]+)/")
      set(target "${CMAKE_MATCH_1}")
      set(private TRUE)
    endif()
    if(target STREQUAL "" OR NOT target IN_LIST layers)
      continue()
    endif()
    string(STRIP "${line}" line)
    set(why "")
    if(public AND private)
      set(why "a public header includes a private one")
    elseif(layer MATCHES "^(tools|emulator|python)$" AND private)
      set(why "${layer}/ includes only public headers")
    elseif(rank_${target} GREATER rank_${layer})
      set(why "${layer} is below ${target}")
    elseif(rank_${target} EQUAL rank_${layer} AND NOT target STREQUAL layer)
      set(why "${layer} and ${target} are siblings")
    endif()
    if(NOT why STREQUAL "")
      list(APPEND found "${shown}: ${line}: ${why}")
    endif()
  endforeach()
  set(violations "${violations};${found}" PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS layers)
  set(dirs "")
  if(layer MATCHES "^(tools|emulator|python)$")
    list(APPEND dirs "${ROOT}/${layer}")
  else()
    list(APPEND dirs "${ROOT}/src/${layer}" "${ROOT}/include/bootloader/${layer}")
  endif()
  foreach(dir IN LISTS dirs)
    if(NOT IS_DIRECTORY "${dir}")
      continue()
    endif()
    file(GLOB_RECURSE files "${dir}/*.h" "${dir}/*.hpp" "${dir}/*.cpp" "${dir}/*.in")
    set(public FALSE)
    if(dir MATCHES "/include/bootloader/")
      set(public TRUE)
    endif()
    foreach(path IN LISTS files)
      check_file("${path}" "${layer}" ${public})
      math(EXPR nFiles "${nFiles} + 1")
    endforeach()
  endforeach()
endforeach()

list(REMOVE_ITEM violations "")
list(LENGTH violations nViolations)
if(nViolations GREATER 0)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "layer rule broken (${nViolations}):\n  ${text}")
endif()
message(STATUS "layer rule kept by ${nFiles} files")
