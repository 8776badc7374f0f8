# Adds every listed folder that has a CMakeLists.txt, so areas can land independently.
function(launcher_add_existing_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct child folder that has a CMakeLists.txt, in name order.
function(launcher_add_child_directories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# launcher_test(<name> LABEL <area> [<area>...] SOURCES <files...> LIBS <targets...> [PROPERTIES <name value>...])
# One GoogleTest executable; every test in it carries the areas' CTest labels and the other test properties
# (each with a single value).
function(launcher_test name)
  cmake_parse_arguments(T "" "" "LABEL;SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "launcher_test(${name}) needs a LABEL")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gmock GTest::gtest)
  list(GET T_LABEL 0 first_label)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${first_label} ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
  # A list does not survive the way to the discovered tests' properties: with more than one label, CTest sets
  # them all once the tests are known (their names are in <name>_TESTS).
  list(LENGTH T_LABEL label_count)
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABEL}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# launcher_byte_count_setting(<variable> <default> <description>)
# A cache setting holding a number of bytes: a positive whole number below 10^16 (it becomes a C++ constant).
function(launcher_byte_count_setting variable default description)
  set(${variable} "${default}" CACHE STRING "${description}")
  string(LENGTH "${${variable}}" digits)
  if(NOT "${${variable}}" MATCHES "^[1-9][0-9]*$" OR digits GREATER 16)
    message(FATAL_ERROR "${variable} must be a positive whole number of bytes below 10^16: \"${${variable}}\"")
  endif()
endfunction()
