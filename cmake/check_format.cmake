# Fails when a source file is not as clang-format (.clang-format at the root)
# would write it; that keeps the include groups sorted too. Run as a test:
#   cmake -DSOURCE_DIR=... -P check_format.cmake
find_program(_clang_format NAMES clang-format clang-format-14 REQUIRED)
file(GLOB_RECURSE _files ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
list(FILTER _files EXCLUDE REGEX "^${SOURCE_DIR}/(build[^/]*|\\.git)/")
execute_process(COMMAND ${_clang_format} --style=file --dry-run --Werror ${_files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "not formatted (clang-format -i FILE):\n${_err}")
endif()
