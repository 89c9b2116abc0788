# Variant builds of the program (the end-to-end tests' copies, the demo): the
# same libraries, with other build settings compiled in (only the small
# settings source differs; its definitions take precedence over the
# library's member). The executable lands in test-programs/ unless
# OUTPUT_DIRECTORY names another folder beside web-extensions/.
#   orvia_variant(<name> <origin> <identifier> <settings file> [VERSION <semver>]
#                 [OUTPUT_DIRECTORY <dir>] [MAIN <source>] [POLL_INTERVAL_MS <ms>]
#                 [PROGRAM_DIR <dir>] [EXCLUDE_FROM_ALL])
# MAIN replaces src/main.cpp (a bench's own entry point). POLL_INTERVAL_MS
# shortens the approvals poller's minute, so a test or a bench sees many polls
# in little time; the product has no such setting. PROGRAM_DIR is searched
# before the system's directories for the programs an install runs (stand-ins
# of end-to-end tests); the product has no such directory.
function(orvia_variant name origin identifier settings_file)
  cmake_parse_arguments(PARSE_ARGV 4 variant "EXCLUDE_FROM_ALL" "VERSION;OUTPUT_DIRECTORY;MAIN;POLL_INTERVAL_MS;PROGRAM_DIR" "")
  if(NOT variant_OUTPUT_DIRECTORY)
    set(variant_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
  endif()
  if(NOT variant_MAIN)
    set(variant_MAIN ${PROJECT_SOURCE_DIR}/src/main.cpp)
  endif()
  set(exclude "")
  if(variant_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  file(READ ${settings_file} ORVIA_UPDATER_SETTINGS_TEXT)
  set(ORVIA_WORKSPACE_ORIGIN ${origin})
  set(ORVIA_IDENTIFIER ${identifier})
  if(variant_VERSION)
    set(ORVIA_VERSION ${variant_VERSION})
  endif()
  set(ORVIA_APPROVALS_POLL_MS 60000)
  if(DEFINED variant_POLL_INTERVAL_MS)
    if(NOT variant_POLL_INTERVAL_MS MATCHES "^[1-9][0-9]*$" OR variant_POLL_INTERVAL_MS GREATER 60000)
      message(FATAL_ERROR "${name}: POLL_INTERVAL_MS `${variant_POLL_INTERVAL_MS}` is not 1 to 60000 ms")
    endif()
    set(ORVIA_APPROVALS_POLL_MS ${variant_POLL_INTERVAL_MS})
  endif()
  set(ORVIA_TEST_PROGRAM_DIR "${variant_PROGRAM_DIR}")
  configure_file(${PROJECT_SOURCE_DIR}/src/config/build_settings.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}_build_settings.cpp @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${settings_file})
  add_executable(${name} ${exclude} ${variant_MAIN}
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}_build_settings.cpp)
  target_link_libraries(${name} PRIVATE orvia_app orvia_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${variant_OUTPUT_DIRECTORY})
  add_dependencies(${name} orvia_web_extension)
endfunction()
