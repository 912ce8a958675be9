# host: the command-line tool that drives console and scanout as a host
# application does, and the two small programs of the demonstration.

# Debian's multiarch library folder, also under /usr/local, so that an
# installation and the packages put libscanout.so.1 where the loader looks.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

find_package(PNG REQUIRED)

# build/host, beside build/console and build/libscanout.so, which it finds
# there; installed, it finds them where cmake/install.cmake puts them.
file(RELATIVE_PATH host_to_console /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBEXECDIR}/rivo/console)
# Installed, the library is its runtime file libscanout.so.1: the
# unversioned link belongs to the development files, which a user of the
# tool need not have.
file(RELATIVE_PATH host_to_scanout /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR}/libscanout.so.1)
# view's page: beside build/host in build/view, installed in share/rivo/view.
file(RELATIVE_PATH host_to_view /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_DATADIR}/rivo/view)
set(view_files index.html view.js view.css)
foreach(f ${view_files})
  configure_file(tools/view/${f} ${CMAKE_BINARY_DIR}/view/${f} COPYONLY)
endforeach()

# The page's messages, the tile diff and the Origin check, apart from the
# server so that the unit tests and the fuzz target take them without Boost
# or TurboJPEG.
find_package(nlohmann_json 3 REQUIRED)
add_library(page STATIC tools/message.cpp tools/tiles.cpp tools/origin.cpp tools/packet.cpp)
target_include_directories(page PUBLIC tools native)
target_link_libraries(page PUBLIC protocol nlohmann_json::nlohmann_json)

find_package(Boost 1.74 REQUIRED)
find_path(TURBOJPEG_INCLUDE turbojpeg.h REQUIRED)
find_library(TURBOJPEG_LIBRARY turbojpeg REQUIRED)
# view's video: H.264 from x264, the frames made I420 by libyuv.
find_path(X264_INCLUDE x264.h REQUIRED)
find_library(X264_LIBRARY x264 REQUIRED)
find_path(YUV_INCLUDE libyuv.h REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
# Tiles that hold still go out exact as lossless WebP.
find_path(WEBP_INCLUDE webp/encode.h REQUIRED)
find_library(WEBP_LIBRARY webp REQUIRED)
add_library(video STATIC tools/video.cpp)
target_include_directories(video PUBLIC tools ${X264_INCLUDE} ${YUV_INCLUDE})
target_link_libraries(video PUBLIC ${X264_LIBRARY} ${YUV_LIBRARY})

# view's HTTPS: OpenSSL, for rivo-host only (console and libscanout take
# none of it).
find_package(OpenSSL 3 REQUIRED)

add_executable(host tools/host.cpp tools/child.cpp tools/frames.cpp tools/send.cpp tools/drm.cpp tools/png.cpp
  tools/view.cpp tools/tls.cpp tools/certificate.cpp tools/jpeg.cpp tools/webp.cpp tools/clipboard.cpp)
target_include_directories(host PRIVATE native tools ${TURBOJPEG_INCLUDE} ${WEBP_INCLUDE})
target_link_libraries(host PRIVATE page video PNG::PNG Boost::headers ${TURBOJPEG_LIBRARY} ${WEBP_LIBRARY}
  OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads
  ${CMAKE_DL_LIBS})
target_compile_definitions(host PRIVATE
  INSTALLED_CONSOLE="${host_to_console}" INSTALLED_SCANOUT="${host_to_scanout}"
  INSTALLED_VIEW="${host_to_view}" SCANOUT_SONAME="libscanout.so.1")
add_dependencies(host console scanout)

rivo_test(page_test SOURCES tests/unit/message_test.cpp tests/unit/tiles_test.cpp tests/unit/origin_test.cpp
  tests/unit/packet_test.cpp
  LIBS page)
rivo_test(video_test SOURCES tests/unit/video_test.cpp LIBS video)
rivo_fuzz(page_fuzz CORPUS tests/fuzz/corpus/page SOURCES tests/fuzz/page_fuzz.cpp LIBS page protocol)

# The encoders the viewer's video was chosen from, side by side; it needs the
# other encoders' development files too (libvpx, openh264, libwebp).
if(RIVO_BENCH)
  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(ENCODERS IMPORTED_TARGET vpx openh264 libwebp)
  endif()
  if(ENCODERS_FOUND)
    add_executable(encoder_bench bench/encoder_bench.cpp bench/openh264.cpp)
    target_link_libraries(encoder_bench PRIVATE video PkgConfig::ENCODERS PNG::PNG ${TURBOJPEG_LIBRARY})
    target_include_directories(encoder_bench PRIVATE ${TURBOJPEG_INCLUDE})
    set_target_properties(encoder_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  else()
    message(STATUS "libvpx, openh264 or libwebp not found: encoder_bench not built")
  endif()
endif()

# The demonstration's framebuffer and cursor, and its window (an X client of
# the build machine, so left out of a cross build).
add_executable(pattern tools/pattern.cpp)
set_target_properties(pattern PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(window tools/window.cpp)
  target_link_libraries(window PRIVATE X11)
  set_target_properties(window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  # A screen in motion, for the viewer's benchmark and tests.
  add_executable(motion tools/motion.cpp)
  target_link_libraries(motion PRIVATE X11)
  set_target_properties(motion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endif()

# host against the real console on Xvfb, and drm against the library itself.
if(RIVO_TESTS AND NOT CMAKE_CROSSCOMPILING)
  rivo_test(host_test
    SOURCES tests/host/host_test.cpp tests/x11/harness.cpp
    LIBS X11 Xrandr Xtst PNG::PNG ${CMAKE_DL_LIBS})
  target_compile_definitions(host_test PRIVATE
    HOST_PATH="$<TARGET_FILE:host>" CONSOLE_PATH="$<TARGET_FILE:console>"
    SCANOUT_PATH="$<TARGET_FILE:scanout>" STUB_DIR="${CMAKE_BINARY_DIR}/stubs")
  add_dependencies(host_test host console scanout stub_partial stub_randr14)
  # host view in headless chromium against console on Xvfb.
  add_test(NAME view.browser COMMAND /usr/bin/python3 -W ignore ${PROJECT_SOURCE_DIR}/tests/view/view_test.py
    $<TARGET_FILE:host> $<TARGET_FILE:window> $<TARGET_FILE:motion>)
  set_tests_properties(view.browser PROPERTIES TIMEOUT 300)
  # ... and over TLS at this machine's own non-loopback address.
  add_test(NAME view.tls COMMAND /usr/bin/python3 -W ignore ${PROJECT_SOURCE_DIR}/tests/view/tls_test.py
    $<TARGET_FILE:host> $<TARGET_FILE:motion>)
  set_tests_properties(view.tls PROPERTIES TIMEOUT 300)
endif()
