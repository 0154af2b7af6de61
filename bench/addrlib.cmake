# Address library: element-address computations per family and tile mode, and whole-surface
# information calls, against a plain linear-address loop in the same run.
add_executable(addrlib_bench ${CMAKE_CURRENT_LIST_DIR}/addrlib_bench.cpp)
target_compile_options(addrlib_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(addrlib_bench PRIVATE accel3d_addrlib benchmark::benchmark_main)
