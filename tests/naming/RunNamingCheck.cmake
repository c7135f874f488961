# Runs clang-tidy with the project's configuration over the fixture: each name
# planted in Planted.cpp must be reported, and nothing in Kept.cpp, whose
# names keep the rule (the given ones among them).
#   cmake -DTIDY=<clang-tidy> -DCONFIG=<docs/clang-tidy.yaml> -DFIXTURE=<dir> -P RunNamingCheck.cmake
execute_process(COMMAND ${TIDY} --config-file=${CONFIG} --quiet ${FIXTURE}/Planted.cpp -- -std=c++20
  RESULT_VARIABLE nResult OUTPUT_VARIABLE szOut ERROR_VARIABLE szErr)
if(nResult EQUAL 0)
  message(FATAL_ERROR "the planted names passed the check:\n${szOut}${szErr}")
endif()
set(expected
  "constexpr variable 'kszText'"
  "constexpr variable 'maxBytes'"
  "struct 'record_entry'"
  "enum constant 'eIdle'"
  "method 'do_work'"
  "private member 'm_bActive'"
  "private member 'm_nCount'"
  "private member 'm_szName'"
  "private member 'm_Upper'"
  "private member 'm_snake_case'"
  "private member 'value_'"
  "private member 'm_ucByte'"
  "parameter 'NotCamel'")
foreach(name IN LISTS expected)
  string(FIND "${szOut}" "invalid case style for ${name}" nAt)
  if(nAt EQUAL -1)
    message(FATAL_ERROR "the check did not name ${name}; it said:\n${szOut}${szErr}")
  endif()
endforeach()
string(REGEX MATCHALL "invalid case style for" found "${szOut}")
list(LENGTH found nFound)
list(LENGTH expected nExpected)
if(NOT nFound EQUAL nExpected)
  message(FATAL_ERROR "the check named ${nFound} names, not the ${nExpected} planted:\n${szOut}")
endif()

execute_process(COMMAND ${TIDY} --config-file=${CONFIG} --quiet ${FIXTURE}/Kept.cpp -- -std=c++20
  RESULT_VARIABLE nResult OUTPUT_VARIABLE szOut ERROR_VARIABLE szErr)
if(NOT nResult EQUAL 0)
  message(FATAL_ERROR "names that keep the rule were reported:\n${szOut}${szErr}")
endif()
