# The memqueue step: the display driver stand-in's memqueue side and the miniport stand-in. The
# step reads the device's pools through the image's own record layouts (headers only: the code
# it calls is the loaded image's).
add_library(demo_memqueue_records INTERFACE)
target_include_directories(demo_memqueue_records INTERFACE ${PROJECT_SOURCE_DIR}/memqueue/core/src
                           ${PROJECT_SOURCE_DIR}/memqueue/core/include)
target_link_libraries(demo_memqueue_records INTERFACE platform_win)
list(APPEND DEMO_LIBS sim_displaydrv sim_miniport demo_memqueue_records)
