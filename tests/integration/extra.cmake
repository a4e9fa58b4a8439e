# Tests that talk to `tovrek node` processes build their packets with the engine's own
# protocol classes, and the stress test and the dispatch benchmark send their floods from
# a separate helper process.
add_executable(node_udp_flood ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_flood/node_udp_flood.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_wire.cpp)
target_include_directories(node_udp_flood PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration)
target_link_libraries(node_udp_flood PRIVATE tovrek_node tovrek_protocol)

foreach(_t integration_tests integration_slow_tests)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE tovrek_node tovrek_protocol)
    add_dependencies(${_t} node_udp_flood tovrek_cli tovrek)
    target_compile_definitions(${_t} PRIVATE NODE_UDP_FLOOD_BIN="$<TARGET_FILE:node_udp_flood>")
  endif()
endforeach()
if(TARGET integration_slow_tests)
  target_sources(integration_slow_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_process.cpp
                                                ${CMAKE_CURRENT_SOURCE_DIR}/integration/node_wire.cpp)
  target_include_directories(integration_slow_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration)
endif()
# `tovrek status --json` is read back as a script would, and the command's table
# renderer is tested on hostile documents directly.
if(TARGET integration_tests)
  target_sources(integration_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/tovrek/status_table.cpp)
  target_include_directories(integration_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/tovrek)
  target_link_libraries(integration_tests PRIVATE nlohmann_json::nlohmann_json)
endif()
