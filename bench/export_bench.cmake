# Writes a full meter memory through the export into the built-in workbook
# and prints the time per row and the peak memory.
add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE kx_export)
