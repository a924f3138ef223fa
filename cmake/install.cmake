# Install rules: the programs, the protocol header as a public header
# (header-only, so a client links nothing), a pkg-config file, a CMake
# package exporting drapen::protocol, the manual pages, the protocol notes and
# the client author's guide.
# Every destination comes from GNUInstallDirs, and every rule honours DESTDIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS drapen drapen-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES protocol/wire.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/drapen)

# Nothing here depends on the architecture, so the package files go under
# the data directory, where both pkg-config and find_package look.
set(DRAPEN_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/drapen)
set(DRAPEN_PKGCONFIG_DIR ${CMAKE_INSTALL_DATADIR}/pkgconfig)

install(TARGETS drapen_protocol EXPORT drapenTargets)
install(EXPORT drapenTargets NAMESPACE drapen:: DESTINATION ${DRAPEN_CMAKE_DIR})
configure_package_config_file(cmake/drapenConfig.cmake.in
  ${PROJECT_BINARY_DIR}/drapenConfig.cmake
  INSTALL_DESTINATION ${DRAPEN_CMAKE_DIR})
# 0.x: a new minor version may change the protocol.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/drapenConfigVersion.cmake
  COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/drapenConfig.cmake
              ${PROJECT_BINARY_DIR}/drapenConfigVersion.cmake
        DESTINATION ${DRAPEN_CMAKE_DIR})

# The prefix is final only at install time (`cmake --install --prefix`), so
# drapen.pc is written then, by cmake/install_template.cmake. It names the final
# prefix, never DESTDIR: a staged tree is used through PKG_CONFIG_SYSROOT_DIR,
# as pkg-config expects.
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DRAPEN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(DRAPEN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
install(CODE "
  set(DRAPEN_TEMPLATE [[${PROJECT_SOURCE_DIR}/cmake/drapen.pc.in]])
  set(DRAPEN_TEMPLATE_WORK [[${PROJECT_BINARY_DIR}/pkgconfig]])
  set(DRAPEN_TEMPLATE_DIR [[${DRAPEN_PKGCONFIG_DIR}]])
  set(DRAPEN_PC_INCLUDEDIR [[${DRAPEN_PC_INCLUDEDIR}]])
  set(DRAPEN_VERSION [[${PROJECT_VERSION}]])
  set(DRAPEN_UNDER_PREFIX [[]])
  include([[${PROJECT_SOURCE_DIR}/cmake/install_template.cmake]])
")

install(FILES man/drapen.1 man/drapen-demo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# drapen-launch and the kiosk's systemd units (the server, and the
# application beside it), also as the component "launch" of their own. The
# unit directory is relative to the prefix (lib/systemd/system), which is
# where systemd looks for the prefixes /usr and /usr/local; for any other
# prefix the install says where the units went and how to set
# DRAPEN_SYSTEMD_UNITDIR (as README.md tells packagers). The units name the
# programs under the final prefix, so they are written at install time, as
# drapen.pc is; so is every other path: nothing installed names a place
# fixed when the tree was configured.
set(DRAPEN_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit goes, relative to the prefix or absolute")
install(TARGETS drapen-launch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launch)
install(FILES man/drapen-launch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT launch)
# The udev rule that restarts the kiosk when an input device is plugged in.
# udev reads rules from /etc/udev/rules.d and /usr/lib/udev/rules.d only, so
# under /usr/local it is linked into /etc/udev/rules.d (the README says how).
set(DRAPEN_UDEV_RULESDIR "lib/udev/rules.d" CACHE STRING
  "Where the kiosk's udev rule goes, relative to the prefix or absolute")
install(FILES launch/61-drapen-kiosk.rules DESTINATION ${DRAPEN_UDEV_RULESDIR} COMPONENT launch)
foreach(unit drapen-kiosk@.service drapen-kiosk-app@.service drapen-kiosk-login@.service)
  install(CODE "
    set(DRAPEN_TEMPLATE [[${PROJECT_SOURCE_DIR}/launch/${unit}.in]])
    set(DRAPEN_TEMPLATE_WORK [[${PROJECT_BINARY_DIR}/systemd]])
    set(DRAPEN_TEMPLATE_DIR [[${DRAPEN_SYSTEMD_UNITDIR}]])
    set(DRAPEN_UNIT_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
    set(DRAPEN_UNDER_PREFIX DRAPEN_UNIT_BINDIR)
    include([[${PROJECT_SOURCE_DIR}/cmake/install_template.cmake]])
  " COMPONENT launch)
endforeach()
install(CODE "
  set(unitdir [[${DRAPEN_SYSTEMD_UNITDIR}]])
  if(NOT IS_ABSOLUTE \"\${unitdir}\")
    set(unitdir \"\${CMAKE_INSTALL_PREFIX}/\${unitdir}\")
  endif()
  if(NOT unitdir MATCHES [[^(/etc/systemd/system|/usr/local/lib/systemd/system|/usr/lib/systemd/system|/lib/systemd/system)/?$]])
    message(NOTICE \"-- The kiosk units went to \${unitdir}, where systemd does not look: for a unit that \"
                   \"systemd finds, configure with -DDRAPEN_SYSTEMD_UNITDIR=/etc/systemd/system or \"
                   \"$(pkg-config --variable=systemdsystemunitdir systemd)\")
  endif()
" COMPONENT launch)
install(FILES docs/protocol.md docs/writing-a-client.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
