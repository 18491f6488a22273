# The C++ toolchain a vesk_memory build records and its installed package checks. Code that
# another compiler, another major version of it or another standard library compiled links
# against the archives but disagrees with them on coroutine frames and standard-library
# layouts, and corrupts memory at run time: the package refuses such a project when it is
# configured instead.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

# vesk_memory_cxx_standard_library(<out var>): "libstdc++", "libc++" or "unknown", the standard
# library that the project's C++ compiler and flags compile against.
function(vesk_memory_cxx_standard_library out)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#include <cstddef>\n#ifndef __GLIBCXX__\n#error\n#endif\nint main() {}"
    VESK_MEMORY_CXX_USES_LIBSTDCXX)
  if(VESK_MEMORY_CXX_USES_LIBSTDCXX)
    set(${out} "libstdc++" PARENT_SCOPE)
    return()
  endif()
  check_cxx_source_compiles("#include <cstddef>\n#ifndef _LIBCPP_VERSION\n#error\n#endif\nint main() {}"
    VESK_MEMORY_CXX_USES_LIBCXX)
  if(VESK_MEMORY_CXX_USES_LIBCXX)
    set(${out} "libc++" PARENT_SCOPE)
  else()
    set(${out} "unknown" PARENT_SCOPE)
  endif()
endfunction()

# vesk_memory_compiler_major(<out var>): the major version of the project's C++ compiler.
function(vesk_memory_compiler_major out)
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  set(${out} "${major}" PARENT_SCOPE)
endfunction()

# vesk_memory_compiler_refusal(<out var> <built id> <built major> <built compiler> <built stdlib>):
# why the project's C++ toolchain cannot use archives built by the recorded one, or "" when it
# can.
function(vesk_memory_compiler_refusal out built_id built_major built_compiler built_stdlib)
  set(built "vesk_memory was built with ${built_id} ${built_major} (${built_compiler}) and ${built_stdlib}")
  set(remedy "Configure this project in a fresh build directory with -DCMAKE_CXX_COMPILER=${built_compiler}, the compiler the library was built with.")
  set(${out} "" PARENT_SCOPE)
  if(NOT CMAKE_CXX_COMPILER_LOADED)
    set(${out} "${built}, but this project has no C++ compiler enabled: add CXX to its project() languages before find_package(vesk_memory). ${remedy}" PARENT_SCOPE)
    return()
  endif()
  vesk_memory_compiler_major(major)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL built_id OR NOT major STREQUAL built_major)
    set(${out} "${built}, but this project compiles C++ with ${CMAKE_CXX_COMPILER_ID} ${major} (${CMAKE_CXX_COMPILER}). Code from another compiler is not ABI-compatible with these archives (coroutine frames, standard-library layouts) and corrupts memory at run time. ${remedy}" PARENT_SCOPE)
    return()
  endif()
  vesk_memory_cxx_standard_library(stdlib)
  if(NOT stdlib STREQUAL built_stdlib)
    set(${out} "${built}, but this project compiles C++ against ${stdlib}. Code built on another standard library is not ABI-compatible with these archives. Compile this project against ${built_stdlib} (drop -stdlib= from its flags, or set it to match)." PARENT_SCOPE)
  endif()
endfunction()
