# The vertex-cache reorder of a shuffled grid beside a plain copy of the same index bytes.
add_executable(ibo_reorder_bench ${CMAKE_CURRENT_LIST_DIR}/ibo_reorder_bench.cpp)
target_compile_options(ibo_reorder_bench PRIVATE ${PROJECT_WARNINGS})
target_include_directories(ibo_reorder_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/d3d/src)
target_link_libraries(ibo_reorder_bench PRIVATE ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark)
