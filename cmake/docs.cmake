# What the documentation shows, run against the real console on Xvfb: the
# sessions of docs/protocol.md, and examples/host.py (Python 3's standard
# library only).  The cross build's console is not run here.
if(RIVO_TESTS AND NOT CMAKE_CROSSCOMPILING)
  rivo_test(protocol_doc_test
    SOURCES tests/host/protocol_doc_test.cpp tests/x11/harness.cpp tests/x11/server.cpp
    LIBS X11 Xrandr Xtst)
  target_compile_definitions(protocol_doc_test PRIVATE
    CONSOLE_PATH="$<TARGET_FILE:console>" STUB_DIR="${CMAKE_BINARY_DIR}/stubs"
    DOC_PATH="${PROJECT_SOURCE_DIR}/docs/protocol.md")
  add_dependencies(protocol_doc_test console)
endif()

if(RIVO_TESTS AND NOT CMAKE_CROSSCOMPILING)
  rivo_test(example_host_test
    SOURCES tests/host/example_host_test.cpp tests/x11/harness.cpp tests/x11/server.cpp
    LIBS X11 Xrandr Xtst PNG::PNG)
  target_compile_definitions(example_host_test PRIVATE
    CONSOLE_PATH="$<TARGET_FILE:console>" STUB_DIR="${CMAKE_BINARY_DIR}/stubs"
    EXAMPLE_PATH="${PROJECT_SOURCE_DIR}/examples/host.py")
  add_dependencies(example_host_test console)
endif()

# Every page and relative link of README.md and docs/ resolves, and every
# page in docs/ is linked from the README; a shell script over the source
# tree, needing no build, no X and no network.
if(RIVO_TESTS)
  add_test(NAME docs.links COMMAND bash ${PROJECT_SOURCE_DIR}/tests/host/docs_links_test.sh
    ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs.links PROPERTIES TIMEOUT 30)
endif()
