# Software vertex engine: encoding rate of instruction lists.
add_executable(swvertex_bench ${CMAKE_CURRENT_LIST_DIR}/swvertex_bench.cpp)
target_compile_options(swvertex_bench PRIVATE ${PROJECT_WARNINGS})
# Engine creation hashes its programs and sets compile flags through the core and the compiler interface.
target_link_libraries(swvertex_bench PRIVATE accel3d_swvertex ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark_main)

# The copy routine's loop per level: instructions and bytes per vertex, run time side by side.
add_executable(swvertex_copy_bench ${CMAKE_CURRENT_LIST_DIR}/swvertex_copy_bench.cpp)
target_compile_options(swvertex_copy_bench PRIVATE ${PROJECT_WARNINGS})
# The copies reach engine creation, which sets compile flags through the compiler interface.
target_link_libraries(swvertex_copy_bench PRIVATE accel3d_swvertex ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark_main)

# The generators' code size per level: per float fetch and primitive, and per IL opcode.
add_executable(swvertex_gen_bench ${CMAKE_CURRENT_LIST_DIR}/swvertex_gen_bench.cpp)
target_compile_options(swvertex_gen_bench PRIVATE ${PROJECT_WARNINGS})
# Engine creation sets compile flags through the compiler interface, as for the copy benchmark.
target_link_libraries(swvertex_gen_bench PRIVATE accel3d_swvertex ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark)

# Whole registered programs against a scalar interpreter of their decoded records, per level, as ratios:
# called directly, and through the batch run as one part and as four.
add_executable(swvertex_program_bench ${CMAKE_CURRENT_LIST_DIR}/swvertex_program_bench.cpp)
target_compile_options(swvertex_program_bench PRIVATE ${PROJECT_WARNINGS})
# The batch run's four parts use worker threads running the device core's worker loop.
target_link_libraries(swvertex_program_bench PRIVATE accel3d_swvertex ${ACCEL3D_UNIT_LIBS} eng benchmark::benchmark)
accel3d_uses_headers(swvertex_program_bench accel3d_il)
if(I686_NEEDS_EMULATOR)
  target_compile_definitions(swvertex_program_bench PRIVATE SWV_BENCH_EMULATED)
endif()
# The GPU model's run of the same IL compiles it with the shader compiler through the corpus helper,
# which reports through the test library.
string(REPLACE ";" "," swvertex_program_bench_group
  "accel3d_compiler;accel3d_compiler_disasm;accel3d_compiler_emit;accel3d_compiler_sched;accel3d_compiler_regalloc;accel3d_compiler_target;accel3d_compiler_isa;accel3d_compiler_opt;accel3d_compiler_il;accel3d_compiler_ir")
target_link_libraries(swvertex_program_bench PRIVATE sim_gpu_shader "$<LINK_GROUP:RESCAN,${swvertex_program_bench_group}>"
  accel3d_il GTest::gtest)
foreach(stage accel3d_compiler_ir accel3d_compiler_il accel3d_compiler_opt accel3d_compiler_isa accel3d_compiler_target
    accel3d_compiler_regalloc accel3d_compiler_sched accel3d_compiler_emit)
  target_include_directories(swvertex_program_bench PRIVATE $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_include_directories(swvertex_program_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/il/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests/corpus ${PROJECT_SOURCE_DIR}/accel3d/compiler/tests
  ${PROJECT_SOURCE_DIR}/accel3d/compiler/src)
