# The command manager's tiling engine: tiled/linear copies through the 8-byte path beside the same
# copies element by element, in the same run.
add_executable(orrinmgr_bench ${CMAKE_CURRENT_LIST_DIR}/orrinmgr_bench.cpp)
target_compile_options(orrinmgr_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(orrinmgr_bench PRIVATE orrinmgr_manager eng benchmark::benchmark)

# The processor copy routines of the copy engine beside memcpy, and the copy module's command bytes
# per rectangle (the module's private records).
add_executable(orrinmgr_copy_bench ${CMAKE_CURRENT_LIST_DIR}/orrinmgr_copy_bench.cpp)
target_compile_options(orrinmgr_copy_bench PRIVATE ${PROJECT_WARNINGS})
target_include_directories(orrinmgr_copy_bench PRIVATE ${PROJECT_SOURCE_DIR}/orrinmgr)
target_link_libraries(orrinmgr_copy_bench PRIVATE orrinmgr_manager eng benchmark::benchmark)

# The submission's item sort beside a stable merge sort, and the patch writer's words per second.
add_executable(orrinmgr_sort_bench ${CMAKE_CURRENT_LIST_DIR}/orrinmgr_sort_bench.cpp)
target_compile_options(orrinmgr_sort_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(orrinmgr_sort_bench PRIVATE orrinmgr_manager eng benchmark::benchmark)

# The blit-library client's command-buffer growth in whole steps beside doubling, copies counted.
add_executable(orrinmgr_blt_bench ${CMAKE_CURRENT_LIST_DIR}/orrinmgr_blt_bench.cpp)
target_compile_options(orrinmgr_blt_bench PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(orrinmgr_blt_bench PRIVATE orrinmgr_manager eng benchmark::benchmark_main)
