# The optimiser's pass report over the corpus (IR sizes after the IR build, SSA construction, each
# step of the control-flow sub-pipeline and SSA destruction, option 35 on and off; options 17, 12, 25
# off and 29 on) and the cost of
# the sub-pipeline against one walk over the same IR. The corpus is written with the translators'
# test assembler, which reports through the test library.
add_executable(compiler_cf_bench ${CMAKE_CURRENT_LIST_DIR}/compiler_cf_bench.cpp)
target_compile_options(compiler_cf_bench PRIVATE ${PROJECT_WARNINGS})
string(REPLACE ";" "," compiler_bench_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_sched;accel3d_compiler_regalloc;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(compiler_cf_bench PRIVATE "$<LINK_GROUP:RESCAN,${compiler_bench_group}>" accel3d_il
  benchmark::benchmark GTest::gtest)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target)
  target_include_directories(compiler_cf_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(compiler_cf_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/il/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests/corpus ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/src)
