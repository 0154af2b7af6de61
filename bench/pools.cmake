# Hash-cache lookups and inserts per hash kind beside std::unordered_map on the same keys.
add_executable(pools_bench ${CMAKE_CURRENT_LIST_DIR}/pools_bench.cpp)
target_compile_options(pools_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(pools_bench PRIVATE accel3d_pools eng benchmark::benchmark)
