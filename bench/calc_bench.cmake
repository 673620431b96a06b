# calc_bench: the office's start time and the time per record row through
# the Calc provider. Built only with the office SDK.
if(TARGET kx_uno)
  add_executable(calc_bench ${CMAKE_CURRENT_LIST_DIR}/calc_bench.cpp)
  target_link_libraries(calc_bench PRIVATE kx_export)
endif()
