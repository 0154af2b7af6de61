# ALU-group fill and registers per target kind of the corpus and of generated programs compiled as
# the differential runs compile them, and compile time per IL instruction over growing programs.
add_executable(compiler_shaders_bench ${CMAKE_CURRENT_LIST_DIR}/compiler_shaders_bench.cpp
  ${PROJECT_SOURCE_DIR}/platform/sim/gpu/shader/tests/shader_generator.cpp)
target_compile_options(compiler_shaders_bench PRIVATE ${PROJECT_WARNINGS})
string(REPLACE ";" "," compiler_shaders_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_sched;accel3d_compiler_regalloc;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(compiler_shaders_bench PRIVATE sim_gpu_shader "$<LINK_GROUP:RESCAN,${compiler_shaders_group}>"
  accel3d_il benchmark::benchmark GTest::gtest)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target
    accel3d_compiler_regalloc accel3d_compiler_sched accel3d_compiler_emit)
  target_include_directories(compiler_shaders_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(compiler_shaders_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/il/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests/corpus ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/src ${PROJECT_SOURCE_DIR}/platform/sim/gpu/shader/tests)
