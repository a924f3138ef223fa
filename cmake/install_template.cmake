# Install-time step of the install rules: writes a file from its template for
# the prefix in force now and installs it (drapen.pc, the kiosk's systemd
# unit). Every install gets a file of its own, so installs into several
# prefixes may run at the same time.
#
# In: DRAPEN_TEMPLATE (NAME.in, written as NAME), DRAPEN_TEMPLATE_WORK (a
# directory of the build tree), DRAPEN_TEMPLATE_DIR (destination, relative to
# the prefix or absolute), DRAPEN_UNDER_PREFIX (names of variables holding a
# path relative to the prefix, made absolute before the template sees them),
# and whatever else the template names.
string(MD5 key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
get_filename_component(name "${DRAPEN_TEMPLATE}" NAME_WLE)
set(written "${DRAPEN_TEMPLATE_WORK}/${key}/${name}")

foreach(var IN LISTS DRAPEN_UNDER_PREFIX)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
configure_file("${DRAPEN_TEMPLATE}" "${written}" @ONLY)

set(destination "${DRAPEN_TEMPLATE_DIR}")
if(NOT IS_ABSOLUTE "${destination}")
  set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
endif()
# file(INSTALL) puts DESTDIR in front and records the file in the manifest.
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${written}")
