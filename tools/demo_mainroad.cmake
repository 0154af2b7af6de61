list(APPEND DEMO_LIBS sim_mainroad)
