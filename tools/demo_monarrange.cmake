# The monarrange step starts the built program as a process on a prepared model machine, through the
# emulator where the host needs one.
add_library(demo_monarrange_program INTERFACE)
string(JOIN " " demo_monarrange_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
target_compile_definitions(demo_monarrange_program INTERFACE MONARRANGE_PROGRAM="$<TARGET_FILE:monarrange>"
                           MONARRANGE_EMULATOR="${demo_monarrange_emulator}")
list(APPEND DEMO_LIBS platform_user demo_monarrange_program)
