# What the tests and benchmarks run or link beyond the build packages. A build
# that includes them checks all of it at configure time and stops once, naming
# every missing Debian package, instead of failing halfway through the build
# or quietly leaving a group of tests out.
#
# Each entry: <kind>:<name>:<Debian package>. Kinds: program (on PATH),
# pkgconfig (module), python (module of /usr/bin/python3, which the tests use).
set(ORVIA_TEST_TOOLS
  pkgconfig:gtest:libgtest-dev
  pkgconfig:gmock:libgmock-dev
  pkgconfig:cpp-httplib:libcpp-httplib-dev
  pkgconfig:wayland-client:libwayland-dev
  pkgconfig:xkbcommon:libxkbcommon-dev
  program:node:nodejs
  program:minisign:minisign
  program:openssl:openssl
  program:dpkg-architecture:dpkg-dev
  program:rpmbuild:rpm
  program:rpm2cpio:rpm
  program:cpio:cpio
  program:lintian:lintian
  program:desktop-file-validate:desktop-file-utils
  program:appstreamcli:appstream
  program:Xvfb:xvfb
  program:xauth:xauth
  program:dbus-daemon:dbus
  program:dbus-run-session:dbus
  program:openbox:openbox
  program:wmctrl:wmctrl
  program:xdotool:xdotool
  program:xprop:x11-utils
  program:xwininfo:x11-utils
  program:gdbus:libglib2.0-bin
  program:pgrep:procps
  program:convert:imagemagick
  program:sway:sway
  program:swaymsg:sway
  program:grim:grim
  program:wayland-scanner:libwayland-bin
  python:pytest:python3-pytest
  python:gi:python3-gi
  python:dbusmock:python3-dbusmock
  python:Xlib:python3-xlib
  python:pyatspi:python3-pyatspi
  python:gtk3:gir1.2-gtk-3.0)

# The page-script tests use node's test runner with ES modules.
set(ORVIA_NODE_MIN_MAJOR 18)

function(orvia_require_test_tools why)
  find_package(PkgConfig REQUIRED)
  find_program(ORVIA_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  set(missing)
  foreach(entry IN LISTS ORVIA_TEST_TOOLS)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 kind)
    list(GET parts 1 name)
    list(GET parts 2 package)
    set(found FALSE)
    if(kind STREQUAL "program")
      string(MAKE_C_IDENTIFIER "ORVIA_TOOL_${name}" var)
      find_program(${var} ${name} PATHS /usr/sbin /sbin)
      if(${var})
        set(found TRUE)
      endif()
    elseif(kind STREQUAL "pkgconfig")
      pkg_check_modules(ORVIA_TOOL_PC_${name} QUIET ${name})
      if(ORVIA_TOOL_PC_${name}_FOUND)
        set(found TRUE)
      endif()
    elseif(kind STREQUAL "python" AND ORVIA_TEST_PYTHON)
      if(name STREQUAL "gtk3")
        set(code "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk")
      else()
        set(code "import ${name}")
      endif()
      execute_process(COMMAND ${ORVIA_TEST_PYTHON} -c "${code}"
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(found TRUE)
      endif()
    endif()
    if(kind STREQUAL "program" AND name STREQUAL "node" AND found)
      execute_process(COMMAND ${${var}} --version OUTPUT_VARIABLE version
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(REGEX MATCH "^v([0-9]+)" _ "${version}")
      if(NOT CMAKE_MATCH_1 OR CMAKE_MATCH_1 LESS ORVIA_NODE_MIN_MAJOR)
        set(found FALSE)
        set(package "nodejs (node ${ORVIA_NODE_MIN_MAJOR} or later; found ${version})")
      endif()
    endif()
    if(NOT found)
      list(APPEND missing "${package}")
    endif()
  endforeach()
  if(NOT ORVIA_TEST_PYTHON)
    list(APPEND missing python3)
  endif()
  list(REMOVE_DUPLICATES missing)
  if(missing)
    list(JOIN missing " " names)
    message(FATAL_ERROR
      "${why} need test tools that are not installed.\n"
      "Missing Debian packages: ${names}\n"
      "Install them with: scripts/install-deps.sh --with-tests\n"
      "(The plain build, `cmake --preset default`, needs none of them.)")
  endif()
endfunction()
