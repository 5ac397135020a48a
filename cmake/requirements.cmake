# Where quivex builds and what it needs from the system, checked at configure time, so that
# another machine or compiler stops with one message that names what is needed instead of
# failing inside the compiler.
#
# Linux on x86-64 only: the worker pool sleeps on futexes and pins and schedules its threads
# with sched_setaffinity and sched_setattr, and the bit kernels use popcnt, bmi2 and avx2. The
# compilers are the ones CI builds and tests with, from the oldest version that builds the
# code: GCC 11, and clang 16 (the first clang whose lambdas capture structured bindings).
#
# With QUIVEX_CHECK_DEPENDENCIES on (scripts/deps, on a system without apt), every unmet
# requirement is reported as a line "quivex-missing: <what>" instead of stopping at the first,
# and the top-level list ends after its checks with a line "quivex-check: done".

set(QUIVEX_MIN_GCC 11)
set(QUIVEX_MIN_CLANG 16)

# Stops configure on an unmet requirement, or reports it in the dependency check; the
# arguments are joined into one text.
function(quivex_unmet)
  list(JOIN ARGV "" what)
  if(QUIVEX_CHECK_DEPENDENCIES)
    message(NOTICE "quivex-missing: ${what}")
  else()
    message(FATAL_ERROR "quivex needs ${what}")
  endif()
endfunction()

# Before any compiler is looked for: the target system and processor (a toolchain file's, when
# one is given).
function(quivex_require_platform)
  set(processor "${CMAKE_SYSTEM_PROCESSOR}")
  if(processor STREQUAL "")
    set(processor "an unknown processor")
  endif()
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT processor MATCHES "^(x86_64|AMD64|amd64)$")
    message(FATAL_ERROR "quivex builds and runs on Linux on x86-64 only (it uses Linux's thread calls "
                        "and x86-64 instructions); the target here is ${CMAKE_SYSTEM_NAME} on ${processor}.")
  endif()
endfunction()

function(quivex_require_compiler)
  set(id "${CMAKE_CXX_COMPILER_ID}")
  set(version "${CMAKE_CXX_COMPILER_VERSION}")
  if(NOT ((id STREQUAL "GNU" AND version VERSION_GREATER_EQUAL QUIVEX_MIN_GCC)
          OR (id STREQUAL "Clang" AND version VERSION_GREATER_EQUAL QUIVEX_MIN_CLANG)))
    set(found "${id} ${version}")
    if(id STREQUAL "")
      set(found "an unknown compiler")
    endif()
    # No semicolon in the text: the arguments are joined as a list.
    quivex_unmet("a C++ compiler: GCC ${QUIVEX_MIN_GCC} or newer, or clang ${QUIVEX_MIN_CLANG} or newer "
                 "(this is ${found}, ${CMAKE_CXX_COMPILER}). Name another with CXX (CXX=clang++-19, "
                 "say) and configure a new build folder: a build folder keeps the compiler it first found "
                 "(for pip install ., remove build/ first).")
  elseif(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    # A 32-bit userland on an x86-64 kernel, or -m32, passes the processor check.
    quivex_unmet("a compiler that builds 64-bit x86-64 code (${CMAKE_CXX_COMPILER} builds for "
                 "${CMAKE_SIZEOF_VOID_P}-byte pointers): quivex builds and runs on Linux on x86-64 only.")
  endif()
endfunction()

# find_package with the arguments after `what`, the build's own: REQUIRED in a build, and in
# the dependency check reported as `what` when it is not found.
macro(quivex_find_package name what)
  if(QUIVEX_CHECK_DEPENDENCIES)
    find_package(${name} ${ARGN} QUIET)
    if(NOT ${name}_FOUND)
      quivex_unmet("${what}")
    endif()
  else()
    find_package(${name} ${ARGN} REQUIRED)
  endif()
endmacro()
