# Writes a C++ source holding every file of a directory as a table sorted
# by key (the file's path relative to the directory, '/' separated).
#
#   cmake -DSPECS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_specs.cmake
#
# Run at build time; the custom command that calls it depends on every file
# of the directory, so an edit rebuilds the table.
if(NOT SPECS_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_specs.cmake needs SPECS_DIR and OUTPUT")
endif()

file(GLOB_RECURSE keys LIST_DIRECTORIES false RELATIVE ${SPECS_DIR} ${SPECS_DIR}/*)
# Byte order, which the lookup's binary search relies on.
list(SORT keys COMPARE STRING CASE SENSITIVE ORDER ASCENDING)

set(arrays "")
set(rows "")
set(index 0)
foreach(key IN LISTS keys)
  if(key MATCHES "[\"\\\\]")
    message(FATAL_ERROR "embed_specs.cmake: unsupported file name '${key}'")
  endif()
  file(READ ${SPECS_DIR}/${key} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # One element per byte; a trailing zero keeps an empty file's array legal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND rows "    {\"${key}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the template library directory at build time; do not edit.
#include \"spec_builder/library.h\"

namespace korvel::spec_builder {
namespace {

${arrays}const SpecLibraryEntry kEntries[] = {
${rows}};

}  // namespace

std::span<const SpecLibraryEntry> spec_library() { return kEntries; }

}  // namespace korvel::spec_builder
")

file(WRITE ${OUTPUT} "${text}")
