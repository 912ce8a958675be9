# Module protocol: key name table and request line reader, linked into console.
add_library(protocol STATIC native/protocol.cpp)
target_include_directories(protocol PUBLIC native)

rivo_test(protocol_test SOURCES tests/unit/protocol_test.cpp LIBS protocol)
