# calc_bench: the office's start time, and a whole read into Calc with the
# longest window-thread handler. Built only with the office SDK.
if(TARGET kx_calc)
  add_executable(calc_bench ${CMAKE_CURRENT_LIST_DIR}/calc_bench.cpp)
  target_link_libraries(calc_bench PRIVATE kx_sequencer kx_export kx_spreadsheet_choice kx_calc kx_sim kx_test_support)
endif()
