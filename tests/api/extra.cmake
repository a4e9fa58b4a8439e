# A small host written in plain C, compiled against the public header and linked to the
# shared library: proves the header is valid C and the exports resolve.
add_executable(c_host_test ${CMAKE_CURRENT_SOURCE_DIR}/api/c_host.c)
set_target_properties(c_host_test PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(c_host_test PRIVATE -Werror -pedantic)
target_link_libraries(c_host_test PRIVATE tovrek)
add_test(NAME api.CHost COMMAND c_host_test)

# The same kind of host, sharing a game: the tracker every node carries answers on P + 20.
add_executable(c_host_tracker_test ${CMAKE_CURRENT_SOURCE_DIR}/api/c_host_tracker.c)
set_target_properties(c_host_tracker_test PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(c_host_tracker_test PRIVATE -Werror -pedantic)
target_link_libraries(c_host_tracker_test PRIVATE tovrek)
add_test(NAME api.CHostTracker COMMAND c_host_tracker_test $<TARGET_FILE:tovrek_cli>)
