# The software vertex engine step draws through the engine's glue and the simulated board's chip-layer
# recorders. The engine library goes first: its draw steps replace the front end's least forms.
list(INSERT DEMO_LIBS 0 accel3d_swvertex)
list(APPEND DEMO_LIBS sim_displaydrv)
