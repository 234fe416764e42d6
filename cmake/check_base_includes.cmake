# ctest script: no file at the top of src/ (DIR) but test_helpers.h includes
# a folder of src/. Their own directory is searched first for quoted includes,
# so the compiler cannot refuse such an include.
file(GLOB files ${DIR}/*.cpp ${DIR}/*.h)
set(bad "")
foreach(f IN LISTS files)
  get_filename_component(name ${f} NAME)
  if(name STREQUAL "test_helpers.h")
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*/")
  foreach(line IN LISTS lines)
    list(APPEND bad "${name}: ${line}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "files at the top of src/ include folders of src/:\n  ${text}")
endif()
