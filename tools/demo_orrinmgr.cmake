# The command and memory manager's step plays the display driver through the stand-in and reads the
# adapter root the image keeps in the driver's cell (the records' layout only).
list(APPEND DEMO_LIBS sim_displaydrv sim_packets)
include_directories(${PROJECT_SOURCE_DIR}/orrinmgr/include)
# The copy module's encodings are printed from its own static library (the image exports none of it).
list(APPEND DEMO_LIBS orrinmgr_copymod)
include_directories(${PROJECT_SOURCE_DIR}/orrinmgr)
