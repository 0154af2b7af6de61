# The Direct3D step drives the front end's static libraries directly, with its own hardware slots.
if(NOT "${ACCEL3D_UNIT_LIBS}" IN_LIST DEMO_LIBS)
  list(APPEND DEMO_LIBS ${ACCEL3D_UNIT_LIBS})
endif()
list(APPEND DEMO_LIBS sim_displaydrv sim_miniport sim_packets)
