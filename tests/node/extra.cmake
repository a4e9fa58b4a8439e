# The node's own tests talk to it over loopback with the same wire helpers as the tests
# that drive `tovrek node` processes.
target_sources(node_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_wire.cpp)
target_include_directories(node_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration)
