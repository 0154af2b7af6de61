list(APPEND DEMO_LIBS sim_displaydrv)
list(APPEND DEMO_LIBS accel3d_headers)
# The settings table, to tell which of a device's settings differ from what an empty registry gives.
add_library(demo_accel3d_settings STATIC ${CMAKE_SOURCE_DIR}/accel3d/core/src/settings_read.cpp)
target_include_directories(demo_accel3d_settings PUBLIC ${CMAKE_SOURCE_DIR}/accel3d/core/include)
target_link_libraries(demo_accel3d_settings PUBLIC platform_win)
target_compile_options(demo_accel3d_settings PRIVATE ${PROJECT_WARNINGS})
list(APPEND DEMO_LIBS demo_accel3d_settings)
