# Install-time step of the install rules: writes drapen.pc for the prefix in
# force now and installs it. Every install gets a file of its own, so
# installs into several prefixes may run at the same time.
#
# In: DRAPEN_PC_IN (the template), DRAPEN_PC_WORK (a directory of the build
# tree), DRAPEN_PC_DIR (destination, relative to the prefix or absolute),
# DRAPEN_PC_INCLUDEDIR and DRAPEN_VERSION for the template.
string(MD5 key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(pc_file "${DRAPEN_PC_WORK}/${key}/drapen.pc")
configure_file("${DRAPEN_PC_IN}" "${pc_file}" @ONLY)

set(destination "${DRAPEN_PC_DIR}")
if(NOT IS_ABSOLUTE "${destination}")
  set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
endif()
# file(INSTALL) puts DESTDIR in front and records the file in the manifest.
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${pc_file}")
