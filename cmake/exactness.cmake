# Bit-exact float maths on every target: SSE2 scalar arithmetic, no FMA contraction, no fast-math.
# i686 GCC would otherwise use x87 registers, whose extra precision changes stored bytes.
add_compile_options(-msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math)

if(WIN32)
  # Hosts built by other compilers may enter with the stack aligned to 4 bytes only; code that
  # spills SSE values realigns its own frame.
  add_compile_options(-mincoming-stack-boundary=2)
endif()
