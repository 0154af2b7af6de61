# The GPU model's shader core against the software vertex engine's generated code: lanes times
# instructions per second and vertices per second on the corpus vertex shaders, the model's runs
# compiled for kinds 8, 12 and 13. The corpus and the differential runs' inputs come from the test
# helpers, which report through the test library.
add_executable(gpu_shader_bench ${CMAKE_CURRENT_LIST_DIR}/gpu_shader_bench.cpp)
target_compile_options(gpu_shader_bench PRIVATE ${PROJECT_WARNINGS})
string(REPLACE ";" "," gpu_shader_bench_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_sched;accel3d_compiler_regalloc;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(gpu_shader_bench PRIVATE sim_gpu_shader "$<LINK_GROUP:RESCAN,${gpu_shader_bench_group}>"
  accel3d_il accel3d_swvertex ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark GTest::gtest)
accel3d_uses_headers(gpu_shader_bench accel3d_il)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target
    accel3d_compiler_regalloc accel3d_compiler_sched accel3d_compiler_emit)
  target_include_directories(gpu_shader_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(gpu_shader_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/il/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests/corpus ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/src ${PROJECT_SOURCE_DIR}/platform/sim/gpu/shader/tests)
