# console: linked against no X library; it loads them with dlopen at run time.
add_library(console_core OBJECT native/console.cpp native/guard.cpp native/keyboard.cpp native/keysyms.cpp
  native/cursor.cpp native/clipboard.cpp native/convert.cpp native/capture.cpp native/damage.cpp)
target_include_directories(console_core PUBLIC native)
target_link_libraries(console_core PUBLIC protocol ${CMAKE_DL_LIBS})

add_executable(console native/main.cpp)
target_link_libraries(console PRIVATE console_core)

# Request lines through the readers and the dispatcher, over fake X entry points.
rivo_fuzz(request_fuzz CORPUS tests/fuzz/corpus/request
  SOURCES tests/fuzz/request_fuzz.cpp tests/unit/fake_x.cpp LIBS console_core)

# The frame conversion against the literal per-pixel form and the floor.
rivo_bench(frame_bench SOURCES bench/frame_bench.cpp LIBS console_core)

# Typing 4095 characters with and without binding keys, beside the typing it
# replaced, over the tests' fake X entry points.
rivo_bench(typing_bench SOURCES bench/typing_bench.cpp tests/unit/fake_x.cpp LIBS console_core)
if(TARGET typing_bench)
  target_include_directories(typing_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()

# Characters per second typed into a window on a real server, this build's
# console beside another (RIVO_BASE_CONSOLE); it starts Xvfb through the
# tests' harness.
if(RIVO_BENCH AND RIVO_TESTS AND NOT CMAKE_CROSSCOMPILING)
  rivo_bench(typing_rate SOURCES bench/typing_rate.cpp tests/x11/harness.cpp tests/x11/server.cpp
    LIBS X11 Xrandr Xtst Xfixes Xrender GTest::gtest)
  target_include_directories(typing_rate PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(typing_rate PRIVATE CONSOLE_PATH="$<TARGET_FILE:console>" STUB_DIR="${CMAKE_BINARY_DIR}/stubs")
  add_dependencies(typing_rate console stub_partial stub_randr14)
endif()

# The clipboard both ways on console's loop while frames flow, and the frame
# rate meanwhile (a table; starts Xvfb and xclip through the tests' harness).
if(RIVO_BENCH AND RIVO_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_executable(clipboard_rate bench/clipboard_rate.cpp tests/x11/harness.cpp tests/x11/server.cpp)
  target_include_directories(clipboard_rate PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(clipboard_rate PRIVATE X11 Xrandr Xtst Xfixes Xrender GTest::gtest Threads::Threads)
  target_compile_definitions(clipboard_rate PRIVATE CONSOLE_PATH="$<TARGET_FILE:console>" STUB_DIR="${CMAKE_BINARY_DIR}/stubs")
  set_target_properties(clipboard_rate PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(clipboard_rate console)
endif()

# Whole frames as a host takes them, from console or from another capturer:
# CPU, faults and context switches per frame, rate and spacing (frame_cost.sh).
if(RIVO_BENCH)
  add_executable(frame_stream bench/frame_stream.cpp)
  target_link_libraries(frame_stream PRIVATE X11)
  set_target_properties(frame_stream PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  # Preloaded into console by frame_stream --starts to time frame starts.
  add_library(frame_starts SHARED bench/frame_starts.c)
  target_link_libraries(frame_starts PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(frame_starts PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

if(RIVO_TESTS)
  # Stand-ins for the X libraries, put first on LD_LIBRARY_PATH by the tests:
  #   stubs/broken/libXtst.so.6   not a shared object at all (does not load)
  #   stubs/partial/libXtst.so.6  lacks XTestFakeKeyEvent
  #   stubs/randr14/libXrandr.so.2  a server that speaks RandR 1.4
  set(stubs ${CMAKE_BINARY_DIR}/stubs)
  file(WRITE ${stubs}/broken/libXtst.so.6 "not a shared object\n")
  foreach(stub partial randr14)
    add_library(stub_${stub} SHARED tests/x11/stubs/${stub}.c)
    set_target_properties(stub_${stub} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${stubs}/${stub} NO_SONAME ON)
  endforeach()
  set_target_properties(stub_partial PROPERTIES OUTPUT_NAME Xtst PREFIX lib SUFFIX .so.6)
  set_target_properties(stub_randr14 PROPERTIES OUTPUT_NAME Xrandr PREFIX lib SUFFIX .so.2)

  rivo_test(console_test
    SOURCES tests/unit/console_test.cpp tests/unit/requests_test.cpp tests/unit/input_test.cpp
            tests/unit/frame_test.cpp tests/unit/shm_test.cpp tests/unit/keyboard_test.cpp tests/unit/cursor_test.cpp
            tests/unit/clipboard_test.cpp
            tests/unit/fake_x.cpp
    LIBS console_core)
  target_compile_definitions(console_test PRIVATE CONSOLE_PATH="$<TARGET_FILE:console>")
  add_dependencies(console_test console)

  # The real console against Xvfb; one binary per area so CTest can run them
  # side by side.  A cross build leaves them out: its console is tested by the
  # native binaries through RIVO_TEST_CONSOLE (scripts/test.sh).
  set(areas startup frames input deadman modes typing cursor damage apps clipboard)
  if(CMAKE_CROSSCOMPILING)
    set(areas)
  endif()
  foreach(area ${areas})
    rivo_test(x11_${area}_test
      SOURCES tests/x11/${area}_test.cpp tests/x11/harness.cpp tests/x11/server.cpp
      LIBS X11 Xrandr Xtst Xfixes Xrender)
    target_compile_definitions(x11_${area}_test PRIVATE
      CONSOLE_PATH="$<TARGET_FILE:console>" STUB_DIR="${stubs}")
    add_dependencies(x11_${area}_test console stub_partial stub_randr14)
  endforeach()
  # The GTK and Qt programs that typing and the clipboard are tried on.
  foreach(area apps clipboard)
    if(TARGET x11_${area}_test)
      target_compile_definitions(x11_${area}_test PRIVATE APPS_DIR="${PROJECT_SOURCE_DIR}/tests/x11/apps")
    endif()
  endforeach()
endif()

# The soak and the tour of every action (tests/x11/soak_test.cpp): labelled
# "soak" so that `ctest -L soak` selects them and `ctest -LE soak` leaves them
# out, and run alone, since the soak keeps console, Xvfb and the test busy for
# a minute and the figures it prints mean most on a quiet machine.  Not in the
# sanitizer build, whose allocator would make the memory figures meaningless.
if(RIVO_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT RIVO_SANITIZE)
  add_executable(x11_soak_test tests/x11/soak_test.cpp tests/x11/harness.cpp tests/x11/server.cpp)
  target_include_directories(x11_soak_test PRIVATE ${PROJECT_SOURCE_DIR}/native ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(x11_soak_test PRIVATE X11 Xrandr Xtst GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(x11_soak_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(x11_soak_test PRIVATE CONSOLE_PATH="$<TARGET_FILE:console>" STUB_DIR="${stubs}")
  add_dependencies(x11_soak_test console)
  gtest_discover_tests(x11_soak_test TEST_PREFIX "x11_soak_test." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS soak RUN_SERIAL TRUE TIMEOUT 300)
endif()

# clipboard-set's pieces and the clipboard event writer's escaping and cutting.
rivo_fuzz(clipboard_fuzz CORPUS tests/fuzz/corpus/clipboard
  SOURCES tests/fuzz/clipboard_fuzz.cpp LIBS console_core)
