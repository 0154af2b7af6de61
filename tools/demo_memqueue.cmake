# The memqueue step: the display driver stand-in's memqueue side and the miniport stand-in.
list(APPEND DEMO_LIBS sim_displaydrv sim_miniport)
