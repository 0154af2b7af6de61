# The command-buffer step drives the device core's command buffers directly (its static libraries)
# on the display driver's kernel services and the miniport's command processor.
list(APPEND DEMO_LIBS ${ACCEL3D_UNIT_LIBS} sim_displaydrv sim_miniport sim_packets)
