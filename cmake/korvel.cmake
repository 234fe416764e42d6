# Helpers that give every folder of core/src/ the same shape: one static
# library per folder, whose headers are visible only to the targets that link
# it, and one GoogleTest executable per folder registered with ctest.

# korvel_add_library(<folder>
#     SOURCES <file.cpp>...            # by name, relative to the calling folder
#     [HEADERS <file.h>...]            # only for the top of src/, see below
#     [PUBLIC <target>...]             # targets this folder's headers include
#     [PRIVATE <target>...])           # targets only its .cpp files include
#
# Defines the static library korvel_<folder>. Headers are included as
# "<folder>/<name>.h": the library publishes a directory of its own in the
# build tree that holds one link, <folder> -> this source folder, so a target
# sees exactly the folders it links and nothing else of src/. With HEADERS
# the listed files are linked one by one at the top of that directory
# instead (the files at the top of src/ are included by bare name).
#
# Every library is added to the umbrella target korvel_core.
function(korvel_add_library folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;HEADERS;PUBLIC;PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvel_add_library(${folder}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(target korvel_${folder})
  set(include_dir ${CMAKE_BINARY_DIR}/korvel_include/${folder})
  file(MAKE_DIRECTORY ${include_dir})
  if(arg_HEADERS)
    foreach(h IN LISTS arg_HEADERS)
      _korvel_link(${CMAKE_CURRENT_SOURCE_DIR}/${h} ${include_dir}/${h})
    endforeach()
  else()
    _korvel_link(${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${folder})
  endif()

  add_library(${target} STATIC ${arg_SOURCES})
  target_include_directories(${target} PUBLIC ${include_dir})
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY KORVEL_CORE_LIBRARIES ${target})
endfunction()

# korvel_add_test_suite(<name>
#     SOURCES <file_test.cpp>...
#     LIBRARIES <target>...)
#
# Builds the GoogleTest executable build/core/korvel_tests_<name> and
# registers it with ctest as core_<name>. KORVEL_SOURCE_DIR points the tests at files of the
# repository. Every suite is part of the target korvel_core_tests.
function(korvel_add_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvel_add_test_suite(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(target korvel_tests_${name})
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE KORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/core)
  add_test(NAME core_${name} COMMAND ${target})
  set_property(GLOBAL APPEND PROPERTY KORVEL_CORE_TEST_SUITES ${target})
endfunction()

# A symbolic link from `link` to `source`, replacing whatever `link` was.
function(_korvel_link source link)
  if(IS_SYMLINK ${link} OR EXISTS ${link})
    file(REMOVE ${link})
  endif()
  file(CREATE_LINK ${source} ${link} SYMBOLIC)
endfunction()
