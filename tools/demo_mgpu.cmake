list(APPEND DEMO_LIBS sim_displaydrv accel3d_headers)
