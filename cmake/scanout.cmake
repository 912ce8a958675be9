# libscanout.so: the DRM framebuffer conversion library.  The host dlopens it
# and calls its one exported function, so everything else is hidden, and it
# must call into no library at run time: no exceptions, no RTTI, no stack
# protector (its failure handler lives in libc).  Outside sanitizer builds it is linked
# with no library and no start files, and -z defs turns any call the compiler
# might slip in (memcpy, memset, ...) into a link error instead of an import.
add_library(scanout SHARED native/scanout.cpp)
# Its SONAME is libscanout.so.1: the number changes only when the call
# changes incompatibly, and names the Debian package (libscanout1).  The
# build tree keeps libscanout.so beside it as the link to it.
set_target_properties(scanout PROPERTIES
  VERSION 1.0.0
  SOVERSION 1
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINKER_LANGUAGE C)
target_compile_options(scanout PRIVATE -fno-exceptions -fno-rtti -fno-stack-protector)
if(RIVO_SANITIZE OR RIVO_FUZZ)
  # The sanitizer runtime is imported by every instrumented object.
  set(SCANOUT_STANDALONE 0)
else()
  target_link_options(scanout PRIVATE -nostdlib -Wl,-z,defs)
  # It names the C library as its one dependency all the same, though it
  # takes no symbol from it: every process that loads it has the C library
  # already, and Debian's tools expect a shared library to name what it
  # was linked against.
  target_link_libraries(scanout PRIVATE -Wl,--push-state,--no-as-needed -lc -Wl,--pop-state)
  set(SCANOUT_STANDALONE 1)
endif()

# The tests load the library with dlopen, as the host does.
rivo_test(scanout_test SOURCES tests/unit/scanout_test.cpp LIBS ${CMAKE_DL_LIBS})
if(TARGET scanout_test)
  add_dependencies(scanout_test scanout)
  target_compile_definitions(scanout_test PRIVATE
    SCANOUT_PATH="$<TARGET_FILE:scanout>"
    SCANOUT_STANDALONE=${SCANOUT_STANDALONE})
endif()

# The fuzz target compiles the conversion in, so libFuzzer sees its coverage.
rivo_fuzz(scanout_fuzz CORPUS tests/fuzz/corpus/scanout
  SOURCES tests/fuzz/scanout_fuzz.cpp native/scanout.cpp)

# The benchmark sets the conversion beside libyuv's scale and swizzle.
if(RIVO_BENCH)
  find_library(SCANOUT_YUV yuv)
  find_path(SCANOUT_YUV_INCLUDE libyuv.h)
  if(SCANOUT_YUV AND SCANOUT_YUV_INCLUDE)
    rivo_bench(scanout_bench SOURCES bench/scanout_bench.cpp LIBS scanout ${SCANOUT_YUV})
    target_include_directories(scanout_bench PRIVATE ${SCANOUT_YUV_INCLUDE})
  else()
    message(STATUS "libyuv not found: scanout_bench not built")
  endif()
endif()
