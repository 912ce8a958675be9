# Installation for host applications: console where a host looks for a
# helper program, libscanout.so with its C header and a pkg-config file, and
# the host tool as rivo-host.  cpack makes a Debian package of the same for
# the architecture of the build (build/ amd64, build-aarch64/ arm64).
install(TARGETS console RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/rivo)
install(TARGETS scanout LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES native/scanout.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rivo)
install(PROGRAMS $<TARGET_FILE:host> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME rivo-host)

# The prefix is found from the file's own place, so the same file serves
# /usr, /usr/local and a staging folder alike.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/rivo-scanout.pc @ONLY CONTENT [[
prefix=${pcfiledir}/@pc_to_prefix@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: rivo-scanout
Description: DRM framebuffer to scaled RGBA with a cursor blended in (rivo_drm_rgba)
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -lscanout
]])
install(FILES ${CMAKE_BINARY_DIR}/rivo-scanout.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian architecture of the build's processor.
set(deb_arches x86_64=amd64 aarch64=arm64)
set(deb_arch)
foreach(pair ${deb_arches})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 cpu)
  list(GET pair 1 arch)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL cpu)
    set(deb_arch ${arch})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rivo developers <dev@rivo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen capture and input helper and DRM conversion library")
set(CPACK_PACKAGE_DESCRIPTION "console captures an X11 monitor and injects input for a host application;\n\
libscanout.so converts DRM framebuffers to RGBA; rivo-host drives both by hand.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
# console and libscanout.so need only the C library; rivo-host is C++ and
# writes PNG pictures.  console loads the X libraries itself at run time, so
# they are recommended rather than required.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libpng16-16 (>= 1.6.2), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libx11-6, libxext6, libxrandr2, libxtst6")
include(CPack)

# Release builds only: sanitizer builds link their runtime into everything.
if(RIVO_TESTS AND NOT RIVO_SANITIZE AND NOT RIVO_FUZZ)
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME install.staged COMMAND bash ${PROJECT_SOURCE_DIR}/tests/host/install_test.sh
    ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${emulator}")
  add_test(NAME package.deb COMMAND bash ${PROJECT_SOURCE_DIR}/tests/host/package_test.sh
    ${CMAKE_BINARY_DIR} ${deb_arch} ${CMAKE_INSTALL_LIBDIR})
  set_tests_properties(install.staged package.deb PROPERTIES TIMEOUT 300)
endif()
