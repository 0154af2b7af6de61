# The GPU model's shader core: lanes times instructions per second of the interpreter against a
# scalar interpreter of the same shaders' tokens, on corpus shaders compiled for kinds 8 and 13.
# The corpus is written with the translators' test assembler, which reports through the test library.
add_executable(gpu_shader_bench ${CMAKE_CURRENT_LIST_DIR}/gpu_shader_bench.cpp)
target_compile_options(gpu_shader_bench PRIVATE ${PROJECT_WARNINGS})
string(REPLACE ";" "," gpu_shader_bench_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_sched;accel3d_compiler_regalloc;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(gpu_shader_bench PRIVATE sim_gpu_shader "$<LINK_GROUP:RESCAN,${gpu_shader_bench_group}>"
  accel3d_il benchmark::benchmark GTest::gtest)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target
    accel3d_compiler_regalloc accel3d_compiler_sched accel3d_compiler_emit)
  target_include_directories(gpu_shader_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(gpu_shader_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/il/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests/corpus ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/src ${PROJECT_SOURCE_DIR}/platform/sim/gpu/shader/tests)
