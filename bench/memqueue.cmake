# memqueue's command ring: packets written through reserve/commit beside a plain copy of the same words.
add_executable(memqueue_ring_bench ${CMAKE_CURRENT_LIST_DIR}/memqueue_ring_bench.cpp)
target_compile_options(memqueue_ring_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(memqueue_ring_bench PRIVATE memqueue_core sim_miniport eng benchmark::benchmark)

# Queue command buffers: allocate, submit and retire on one list beside a plain heap allocate/free.
add_executable(memqueue_queue_bench ${CMAKE_CURRENT_LIST_DIR}/memqueue_queue_bench.cpp)
target_compile_options(memqueue_queue_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(memqueue_queue_bench PRIVATE memqueue_core sim_miniport eng benchmark::benchmark)
