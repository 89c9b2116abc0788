# Runs inside CPack after the staged install, once per generator: rewrites
# the bundle kind marker of the staged executable to the package's kind.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(kind deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(kind rpm)
else()
  message(FATAL_ERROR "no bundle kind for the ${CPACK_GENERATOR} generator")
endif()

# The real file in the private folder, not the link in bin/.
file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/orvia-desktop")
set(executables "")
foreach(path IN LISTS candidates)
  if(path MATCHES "/orvia-desktop/orvia-desktop$" AND NOT IS_SYMLINK "${path}")
    list(APPEND executables "${path}")
  endif()
endforeach()
list(LENGTH executables count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one staged orvia-desktop executable under "
                      "${CPACK_TEMPORARY_INSTALL_DIRECTORY}, found ${count}: ${executables}")
endif()
execute_process(COMMAND ${CPACK_ORVIA_MARKER_TOOL} ${executables} ${kind}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "bundle-marker failed on ${executables}")
endif()
message(STATUS "bundle kind marker set to ${kind} in ${executables}")
