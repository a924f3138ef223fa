# Install-time step of the install rules: writes the kiosk's systemd unit
# with the launcher's path under the prefix in force now, and installs it.
# Like drapen.pc, every install gets a file of its own.
#
# In: DRAPEN_UNIT_IN (the template), DRAPEN_UNIT_WORK (a directory of the
# build tree), DRAPEN_UNIT_DIR (destination, relative to the prefix or
# absolute), DRAPEN_UNIT_BINDIR_REL (the program directory, likewise).
string(MD5 key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
get_filename_component(unit_name "${DRAPEN_UNIT_IN}" NAME_WLE)
set(unit_file "${DRAPEN_UNIT_WORK}/${key}/${unit_name}")

set(DRAPEN_UNIT_BINDIR "${DRAPEN_UNIT_BINDIR_REL}")
if(NOT IS_ABSOLUTE "${DRAPEN_UNIT_BINDIR}")
  set(DRAPEN_UNIT_BINDIR "${CMAKE_INSTALL_PREFIX}/${DRAPEN_UNIT_BINDIR}")
endif()
configure_file("${DRAPEN_UNIT_IN}" "${unit_file}" @ONLY)

set(destination "${DRAPEN_UNIT_DIR}")
if(NOT IS_ABSOLUTE "${destination}")
  set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
endif()
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${unit_file}")
