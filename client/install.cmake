# Install rules of libdrapen-client: both libraries and the header, the
# targets drapen::client and drapen::client_static in the package
# find_package(drapen) exports, drapen-client.pc, and the Python module
# `drapen` where python3 finds it.
include(GNUInstallDirs)

target_include_directories(drapen_client_shared INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(drapen_client_static INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS drapen_client_shared drapen_client_static EXPORT drapenTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES drapen/client.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/drapen)
install(FILES ${PROJECT_SOURCE_DIR}/man/libdrapen-client.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The Python module's directory under the prefix: the entry of python3's
# own path of packages that lies nearest under the configured prefix
# (Debian's python3: lib/python3.11/dist-packages under /usr/local,
# lib/python3/dist-packages under /usr), else lib/python3/dist-packages.
# Under another prefix, PYTHONPATH names it.
set(python_dir "lib/python3/dist-packages")
find_program(DRAPEN_PYTHON3 python3)
if(DRAPEN_PYTHON3)
  execute_process(
    COMMAND ${DRAPEN_PYTHON3} -c
      "import os, sys; p = os.path.realpath(sys.argv[1]); found = [os.path.relpath(d, p) for d in sys.path if 'packages' in d and os.path.realpath(d).startswith(p + os.sep)]; print(min(found, key=lambda d: d.count(os.sep), default=''))"
      ${CMAKE_INSTALL_PREFIX}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(found)
    set(python_dir "${found}")
  endif()
endif()
set(DRAPEN_PYTHON_DIR "${python_dir}" CACHE STRING
  "Where the Python module drapen goes, relative to the prefix or absolute")
install(FILES python/drapen/__init__.py DESTINATION ${DRAPEN_PYTHON_DIR}/drapen)

# Files that name the final prefix are written at install time, as drapen.pc
# is: drapen-client.pc, and the module's note of where the library is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(template drapen-client.pc.in python/drapen/_library.py.in)
  if(template MATCHES "pc.in$")
    set(destination "${CMAKE_INSTALL_DATADIR}/pkgconfig")
  else()
    set(destination "${DRAPEN_PYTHON_DIR}/drapen")
  endif()
  install(CODE "
    set(DRAPEN_TEMPLATE [[${CMAKE_CURRENT_SOURCE_DIR}/${template}]])
    set(DRAPEN_TEMPLATE_WORK [[${CMAKE_CURRENT_BINARY_DIR}/installed]])
    set(DRAPEN_TEMPLATE_DIR [[${destination}]])
    set(DRAPEN_CLIENT_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
    set(DRAPEN_CLIENT_INCLUDEDIR [[${includedir}]])
    set(DRAPEN_CLIENT_SONAME [[libdrapen-client.so.${PROJECT_VERSION_MAJOR}]])
    set(DRAPEN_VERSION [[${PROJECT_VERSION}]])
    set(DRAPEN_UNDER_PREFIX DRAPEN_CLIENT_LIBDIR)
    include([[${PROJECT_SOURCE_DIR}/cmake/install_template.cmake]])
  ")
endforeach()
