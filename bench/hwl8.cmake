# Family-8 state: a validation with every dirty word set and a full re-emit, each beside a plain copy
# of the same dwords. The board is the hardware-layer tests' fixture.
add_executable(hwl8_state_bench ${CMAKE_CURRENT_LIST_DIR}/hwl8_state_bench.cpp)
target_compile_options(hwl8_state_bench PRIVATE ${PROJECT_WARNINGS})
target_include_directories(hwl8_state_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/hwl/tests
                                                   ${PROJECT_SOURCE_DIR}/accel3d/core/memory_tests)
target_link_libraries(hwl8_state_bench PRIVATE ${ACCEL3D_UNIT_LIBS} sim_displaydrv sim_miniport sim_packets eng
                                               GTest::gtest benchmark::benchmark)

# Family-8 draws: 10,000 small indexed draws through the installed table beside a plain copy of the
# same dwords.
add_executable(hwl8_draw_bench ${CMAKE_CURRENT_LIST_DIR}/hwl8_draw_bench.cpp)
target_compile_options(hwl8_draw_bench PRIVATE ${PROJECT_WARNINGS})
target_include_directories(hwl8_draw_bench PRIVATE ${PROJECT_SOURCE_DIR}/accel3d/hwl/tests
                                                  ${PROJECT_SOURCE_DIR}/accel3d/core/memory_tests
                                                  ${PROJECT_SOURCE_DIR}/accel3d/il/tests)
target_link_libraries(hwl8_draw_bench PRIVATE ${ACCEL3D_UNIT_LIBS} sim_displaydrv sim_miniport sim_packets eng
                                              GTest::gtest benchmark::benchmark)
