# The compiler steps read images through the disassembler.
list(APPEND DEMO_LIBS accel3d_compiler_disasm)
