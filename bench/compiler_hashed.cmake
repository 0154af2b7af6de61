# The hashed value pass over loops of growing body size and nest depth, against one numbering walk
# over the same blocks; it prints the optimistic iterations each graph needed.
add_executable(compiler_hashed_bench ${CMAKE_CURRENT_LIST_DIR}/compiler_hashed_bench.cpp)
target_compile_options(compiler_hashed_bench PRIVATE ${PROJECT_WARNINGS})
string(REPLACE ";" "," compiler_hashed_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_sched;accel3d_compiler_regalloc;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(compiler_hashed_bench PRIVATE "$<LINK_GROUP:RESCAN,${compiler_hashed_group}>" accel3d_il
  benchmark::benchmark GTest::gtest)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target)
  target_include_directories(compiler_hashed_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(compiler_hashed_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests)
