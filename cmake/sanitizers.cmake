# Sanitizer builds. VELTRANE_SANITIZE lists sanitizers for every target (e.g. "address;undefined"
# or "thread"); VELTRANE_FUZZ adds libFuzzer coverage instrumentation (clang only) and builds the
# fuzz targets. Errors abort at once: a report that the program survives is easy to miss.
set(VELTRANE_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address;undefined")
option(VELTRANE_FUZZ "Build the libFuzzer targets under tests/fuzz (clang)" OFF)

set(sanitizers ${VELTRANE_SANITIZE})
if("undefined" IN_LIST sanitizers)
  # Float-to-integer conversions out of range are the undefined behaviour most likely here; GCC
  # leaves that check out of "undefined".
  list(APPEND sanitizers float-cast-overflow)
endif()

if(VELTRANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRANE_FUZZ needs clang (libFuzzer)")
  endif()
  list(APPEND sanitizers fuzzer-no-link)
endif()

if(sanitizers)
  list(REMOVE_DUPLICATES sanitizers)
  list(JOIN sanitizers "," joined)
  add_compile_options(-fsanitize=${joined} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${joined} -fno-sanitize-recover=all)
  if("undefined" IN_LIST sanitizers)
    # Hosts call plug-in objects through the interface's table alone; an object from another
    # library need not carry our type information, so the dynamic type check does not apply.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis misreads sanitizer instrumentation as uninitialized reads (in <regex>).
    add_compile_options(-Wno-maybe-uninitialized)
    if("undefined" IN_LIST sanitizers)
      # Under its null-pointer checks GCC no longer folds comparisons of function addresses in
      # constant expressions, which the pass templates use to tell a mode's two kernels apart.
      # A null dereference still stops the program (AddressSanitizer), and the clang fuzz build
      # keeps these checks.
      add_compile_options(-fno-sanitize=null,nonnull-attribute,returns-nonnull-attribute)
      add_link_options(-fno-sanitize=null,nonnull-attribute,returns-nonnull-attribute)
    endif()
  endif()
endif()

# Shared libraries are linked with every symbol resolved, except where clang leaves the sanitizer
# runtime to the executable that loads them.
set(VELTRANE_NO_UNDEFINED -Wl,--no-undefined)
if(sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELTRANE_NO_UNDEFINED "")
endif()
