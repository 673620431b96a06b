# sync_bench: a full meter memory sent to a PostgreSQL server, and a sync
# with nothing new (the server named on its command line).
add_executable(sync_bench ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
target_link_libraries(sync_bench PRIVATE kx_sync kx_history PkgConfig::LIBPQ)
