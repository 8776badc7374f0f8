# Makes what the packaging tests look at, from the build folder the tests run in:
#   cmake -DMODE=install|package -DBUILD_DIR=<build folder> -DOUT=<folder> -P artifacts.cmake
# install: `cmake --install` into OUT as the prefix; package: the Debian package, made by CPack, in OUT.
file(REMOVE_RECURSE "${OUT}")
if(MODE STREQUAL "install")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${OUT}" RESULT_VARIABLE rc)
elseif(MODE STREQUAL "package")
  file(MAKE_DIRECTORY "${OUT}")
  execute_process(COMMAND "${CMAKE_CPACK_COMMAND}" -G DEB -B "${OUT}" WORKING_DIRECTORY "${BUILD_DIR}"
                  RESULT_VARIABLE rc)
else()
  message(FATAL_ERROR "MODE must be install or package")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${MODE} failed (${rc})")
endif()
