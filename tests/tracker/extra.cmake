# The tracker's wire tests talk to an in-process node over loopback with the same helpers
# as the node's tests.
target_sources(tracker_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_wire.cpp)
target_include_directories(tracker_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration)
