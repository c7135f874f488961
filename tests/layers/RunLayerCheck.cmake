# Runs the layer check over the fixture tree, whose planted upward includes it
# must each name, and over the real source tree, which must pass.
#   cmake -DCHECK=<CheckLayers.cmake> -DFIXTURE=<tree> -DSOURCE=<tree> -P RunLayerCheck.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
  RESULT_VARIABLE nResult OUTPUT_VARIABLE szOut ERROR_VARIABLE szErr)
if(nResult EQUAL 0)
  message(FATAL_ERROR "the fixture's upward includes passed the check:\n${szOut}${szErr}")
endif()
set(expected
  "src/core/Upward.h: #include \"packet/PacketConstants.h\": core is below packet"
  "src/core/Upward.h: #include <bootloader/interface/Clock.h>: core is below interface"
  "src/packet/Sibling.cpp: #include \"legacy/LegacyConstants.h\": packet and legacy are siblings"
  "src/platform/Upward.cpp: #include <bootloader/comms/DeviceError.h>: platform is below comms"
  "include/bootloader/core/Private.h: #include \"core/ImageLoader.h\": a public header includes a private one"
  "tools/Tool.cpp: #include \"packet/PacketConstants.h\": tools/ includes only public headers"
  "src/comms/Socket.cpp: #include <sys/socket.h>: an OS header outside the OS seams"
  "tools/Signals.cpp: #include <signal.h>: an OS header outside the OS seams"
  "tools/Signals.cpp: #include <windows.h>: an OS header outside the OS seams"
  "layer rule broken (9)")
foreach(line IN LISTS expected)
  string(FIND "${szErr}" "${line}" nAt)
  if(nAt EQUAL -1)
    message(FATAL_ERROR "the check did not report\n  ${line}\nit said:\n${szErr}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${SOURCE} -P ${CHECK}
  RESULT_VARIABLE nResult OUTPUT_VARIABLE szOut ERROR_VARIABLE szErr)
if(NOT nResult EQUAL 0)
  message(FATAL_ERROR "the source tree breaks the layer rule:\n${szOut}${szErr}")
endif()
