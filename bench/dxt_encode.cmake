# The block encoder over a 256 x 256 image beside a plain copy of the same bytes.
add_executable(dxt_encode_bench ${CMAKE_CURRENT_LIST_DIR}/dxt_encode_bench.cpp)
target_compile_options(dxt_encode_bench PRIVATE ${PROJECT_WARNINGS})
target_include_directories(dxt_encode_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/d3d/src)
target_link_libraries(dxt_encode_bench PRIVATE ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark)
