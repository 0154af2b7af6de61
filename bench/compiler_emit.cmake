# ALU-group fill, bytes, padding and CF words of the images ScCompilerCompile produces over the
# corpus, beside the one-instruction-per-group reference compiled the same way; time per IL instruction.
add_executable(compiler_emit_bench ${CMAKE_CURRENT_LIST_DIR}/compiler_emit_bench.cpp)
target_compile_options(compiler_emit_bench PRIVATE ${PROJECT_WARNINGS})
string(REPLACE ";" "," compiler_emit_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_regalloc;accel3d_compiler_sched;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(compiler_emit_bench PRIVATE "$<LINK_GROUP:RESCAN,${compiler_emit_group}>" accel3d_il
  benchmark::benchmark GTest::gtest)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target
        accel3d_compiler_sched accel3d_compiler_regalloc accel3d_compiler_emit accel3d_compiler_disasm)
  target_include_directories(compiler_emit_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(compiler_emit_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/il/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests/corpus ${PROJECT_SOURCE_DIR}/accel3d/compiler/src)
