# The DrawPrimitives2 parser over small state commands beside a plain walk of the same buffer.
add_executable(d3d_bench ${CMAKE_CURRENT_LIST_DIR}/d3d_bench.cpp)
target_compile_options(d3d_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(d3d_bench PRIVATE ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark)
