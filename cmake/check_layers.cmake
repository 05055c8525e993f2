# Fails when a file of a lower layer includes a header of a higher one
# (platform < core < config < net < sites < loader), in the layers and in
# their tests. Run as a test:
#   cmake -DSOURCE_DIR=... -P check_layers.cmake
set(_layers platform core config net sites loader)
set(_bad "")
foreach(_layer ${_layers})
  list(FIND _layers ${_layer} _rank)
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${_layer}/*.cpp ${SOURCE_DIR}/${_layer}/*.h
       ${SOURCE_DIR}/${_layer}/*.inc ${SOURCE_DIR}/${_layer}/*.def)
  foreach(_f ${_files})
    file(STRINGS ${_f} _incs REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
    foreach(_i ${_incs})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^/\"]+)/.*$" "\\1" _top "${_i}")
      list(FIND _layers "${_top}" _to)
      if(_to GREATER _rank)
        file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_f})
        list(APPEND _bad "${_rel}: ${_i}")
      endif()
    endforeach()
  endforeach()
endforeach()
# Tests: one of tests/<layer>/ includes neither a header of a higher layer nor
# a test header of one (tests/<higher>/, tests/kit/<higher>/); the helpers in
# tests/kit/ itself include none of our layers.
file(GLOB_RECURSE _files ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h)
foreach(_f ${_files})
  file(RELATIVE_PATH _rel ${SOURCE_DIR}/tests ${_f})
  if(_rel MATCHES "^kit/[^/]+$")
    set(_rank -1)
  else()
    string(REGEX REPLACE "^(kit/)?([^/]+)/.*$" "\\2" _top "${_rel}")
    list(FIND _layers "${_top}" _rank)
    if(_rank LESS 0)
      continue() # peers, preload, fuzz, tools: the whole program
    endif()
  endif()
  file(STRINGS ${_f} _incs REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(_i ${_incs})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"(tests/(kit/)?)?([^/\"]+)/.*$" "\\3" _top
           "${_i}")
    list(FIND _layers "${_top}" _to)
    if(_to GREATER _rank)
      list(APPEND _bad "tests/${_rel}: ${_i}")
    endif()
  endforeach()
endforeach()

if(_bad)
  list(JOIN _bad "\n" _text)
  message(FATAL_ERROR "includes that go to a higher layer:\n${_text}")
endif()
message(STATUS "every include goes downward")
