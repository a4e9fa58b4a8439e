# Tests that talk to `tovrek node` processes build their packets with the engine's own
# protocol classes, and the stress test and the dispatch benchmark send their floods from
# a separate helper process.
target_link_libraries(integration_tests PRIVATE tovrek_node tovrek_protocol)

add_executable(node_udp_flood ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_flood/node_udp_flood.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_wire.cpp)
target_include_directories(node_udp_flood PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration)
target_link_libraries(node_udp_flood PRIVATE tovrek_node tovrek_protocol)
add_dependencies(integration_tests node_udp_flood)
target_compile_definitions(integration_tests PRIVATE NODE_UDP_FLOOD_BIN="$<TARGET_FILE:node_udp_flood>")
