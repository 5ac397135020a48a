# cmake -DASM=<file.s> -P check_absorb_prefetch.cmake
# Fails unless the code of absorb_into in the assembly file issues a prefetch. GCC takes a
# function whose only effect is a prefetch for a pure one and deletes the calls to it, which
# silently removes the absorb phase's slot prefetch.
#
# The lookup itself must stay out of line (a call to absorb_routed): the overflow map it
# reaches prefetches too, and an inlined copy would make a missing slot prefetch pass.
if(NOT ASM OR NOT EXISTS "${ASM}")
  message(FATAL_ERROR "no assembly file given (-DASM=...)")
endif()
file(STRINGS "${ASM}" lines)
set(in_kernel FALSE)
set(kernels 0)
set(prefetches 0)
set(lookup_calls 0)
foreach(line IN LISTS lines)
  # clang follows the label with a comment ("# @name") and spells the call "callq".
  if(line MATCHES "^_Z[A-Za-z0-9_]*absorb_into[A-Za-z0-9_.]*:([ \t]+#.*)?$")
    set(in_kernel TRUE)
    math(EXPR kernels "${kernels} + 1")
  elseif(line MATCHES "^[ \t]*\\.size[ \t]")
    set(in_kernel FALSE)
  elseif(in_kernel AND line MATCHES "^[ \t]*prefetch")
    math(EXPR prefetches "${prefetches} + 1")
  elseif(in_kernel AND line MATCHES "^[ \t]*callq?[ \t]+_Z[A-Za-z0-9_]*absorb_routed")
    math(EXPR lookup_calls "${lookup_calls} + 1")
  endif()
endforeach()
if(kernels EQUAL 0)
  message(FATAL_ERROR "no code of absorb_into in ${ASM}")
endif()
if(lookup_calls EQUAL 0)
  message(FATAL_ERROR "absorb_routed is inlined into absorb_into in ${ASM}: "
                      "a prefetch there can no longer be told from the overflow map's")
endif()
if(prefetches EQUAL 0)
  message(FATAL_ERROR "absorb_into issues no prefetch in ${ASM}: the slot prefetch was optimised away")
endif()
message(STATUS "absorb_into: ${prefetches} prefetch instruction(s)")
