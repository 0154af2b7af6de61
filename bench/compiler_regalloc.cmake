# Register allocation over the corpus (registers used against the live-component lower bound,
# moves coalesced, spill iterations) and allocation time per instruction over growing programs.
add_executable(compiler_regalloc_bench ${CMAKE_CURRENT_LIST_DIR}/compiler_regalloc_bench.cpp)
target_compile_options(compiler_regalloc_bench PRIVATE ${PROJECT_WARNINGS})
string(REPLACE ";" "," compiler_regalloc_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_sched;accel3d_compiler_regalloc;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(compiler_regalloc_bench PRIVATE "$<LINK_GROUP:RESCAN,${compiler_regalloc_group}>" accel3d_il
  benchmark::benchmark GTest::gtest)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target
        accel3d_compiler_regalloc)
  target_include_directories(compiler_regalloc_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(compiler_regalloc_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/il/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests/corpus ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests)
