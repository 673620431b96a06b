# Reads of the simulated meter by kx2740 through the real channel: records
# per second with replies at once, time per record with a 2 ms reply
# latency, and peak memory for a full meter in each format.
add_executable(tool_bench ${CMAKE_CURRENT_LIST_DIR}/tool_bench.cpp)
target_link_libraries(tool_bench PRIVATE kx_tool kx_sim)
