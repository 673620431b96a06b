# export_bench: a whole read of a full meter memory into the built-in
# workbook; prints the longest window-thread handler, the time per row and
# the peak memory.
add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE kx_sequencer kx_export kx_spreadsheet_choice kx_sim kx_test_support)

# fast_bench: the same read at the meter's pace, in real time.
add_executable(fast_bench ${CMAKE_CURRENT_LIST_DIR}/fast_bench.cpp)
target_link_libraries(fast_bench PRIVATE kx_sequencer kx_tool kx_export kx_spreadsheet_choice kx_sim kx_test_support)
