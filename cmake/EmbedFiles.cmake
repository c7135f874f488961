# Writes a C++ file that holds files as bytes, for a program that carries its
# own page files (the station's web view): a table of WebAsset (name, media
# type, bytes) returned by NAMESPACE::FUNCTION().
#   cmake -DOUTPUT=<file.cpp> -DHEADER=<header to include> -DNAMESPACE=<ns>
#         -DFUNCTION=<name> -DFILES=<file|file|...> -P EmbedFiles.cmake
# The media type follows from the name's extension; an unknown one stops the
# build, so that no file goes out as something a browser might guess at.
cmake_minimum_required(VERSION 3.25)
foreach(var OUTPUT HEADER NAMESPACE FUNCTION FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFiles.cmake: set -D${var}")
  endif()
endforeach()

string(REPLACE "|" ";" FILES "${FILES}")

set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")

set(arrays "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  get_filename_component(ext "${path}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "EmbedFiles.cmake: ${path}: no media type for .${ext}")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" nHex)
  math(EXPR nBytes "${nHex} / 2")
  if(nBytes EQUAL 0)
    message(FATAL_ERROR "EmbedFiles.cmake: ${path} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Lines of 16 bytes.
  string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "constexpr char kFile${index}[] = {\n    ${bytes}};\n")
  string(APPEND table "    {\"${name}\", \"${types_${ext}}\", {kFile${index}, ${nBytes}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Written by cmake/EmbedFiles.cmake from the files it names; not edited by hand.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {

${arrays}
constexpr WebAsset kTable[] = {
${table}};

}  // namespace

std::span<const WebAsset> ${FUNCTION}() { return kTable; }

}  // namespace ${NAMESPACE}
")
# Rewritten only when it changes, so that a build without a changed page
# recompiles nothing.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
