# history_bench: a full meter memory read into the history during a window
# read (the writer's total time, the longest window handler), and
# `kx2740 history summary` over a million records.
add_executable(history_bench ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp)
target_link_libraries(history_bench PRIVATE kx_sequencer kx_export kx_spreadsheet_choice kx_tool kx_sim kx_test_support)

# history_window_bench: the History window opening over 100 000 records.
add_executable(history_window_bench ${CMAKE_CURRENT_LIST_DIR}/history_window_bench.cpp)
target_link_libraries(history_window_bench PRIVATE kx_app)
