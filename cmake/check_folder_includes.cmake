# ctest script: no file of the folder DIR (its .cpp and .h files, tests
# included) includes a folder of src/ outside ALLOWED (a list of folder
# names, empty for none); the files named in EXEMPT are skipped.
#
# A folder's library sees only the folders it links, but a test that links
# more, and the files at the top of src/, which find the folders beside them
# by their own directory, are held to the rule only here.
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
file(GLOB files ${DIR}/*.cpp ${DIR}/*.h)
set(bad "")
foreach(f IN LISTS files)
  get_filename_component(name ${f} NAME)
  if(name IN_LIST EXEMPT)
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]*)/.*" "\\1" folder "${line}")
    if(NOT folder IN_LIST ALLOWED)
      list(APPEND bad "${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  get_filename_component(folder_name ${DIR} NAME)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "files of src/${folder_name}/ include folders of src/ they must not:\n  ${text}")
endif()
