# The main road: the scenario of platform/sim/mainroad, then the user-mode side of the same board
# (edidparse and installkit loaded by name, monarrange started as its own process).
list(APPEND DEMO_LIBS sim_mainroad platform_user medpanel demo_monarrange_program)
