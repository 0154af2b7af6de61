list(APPEND DEMO_LIBS sim_displaydrv)
list(APPEND DEMO_LIBS accel3d_headers)
