# Command buffers: packet writing through the reservation beside a plain copy of the same dwords.
add_executable(cmdbuf_bench ${CMAKE_CURRENT_LIST_DIR}/cmdbuf_bench.cpp)
target_compile_options(cmdbuf_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(cmdbuf_bench PRIVATE ${ACCEL3D_UNIT_LIBS} sim_displaydrv sim_miniport eng benchmark::benchmark_main)
