# Shared helpers for the project's targets.

include(GNUInstallDirs)

# Heavy third-party and standard headers, precompiled once for the whole build by two small
# holder targets and reused by every target (REUSE_FROM): the libraries share vesk_pch, the
# test code shares vesk_test_pch (the same headers plus GoogleTest), so no library code sees the
# test macros. Reuse needs the same compile flags, which every target of a preset shares; the
# definitions some targets add (Boost.URL linkage, GTEST_HAS_PTHREAD, fmt/spdlog linkage) touch
# none of these headers, and clang refuses the PCH loudly if a definition it was built with
# differs. Keep project headers out of these lists: an edit of one would rebuild everything.
# The one exception is host/json.hpp, reached through json_common_uses.hpp: every file includes
# it anyway, and precompiling the JSON operations most files use saves about a fifth of a test
# file's compile.
set(VESK_PCH_HEADERS
  <nlohmann/json.hpp>
  "${PROJECT_SOURCE_DIR}/cmake/pch/json_common_uses.hpp"
  <boost/asio/awaitable.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/any_io_executor.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/cancellation_signal.hpp>
  <algorithm>
  <any>
  <array>
  <atomic>
  <chrono>
  <condition_variable>
  <deque>
  <exception>
  <functional>
  <future>
  <map>
  <memory>
  <mutex>
  <optional>
  <set>
  <span>
  <stop_token>
  <string>
  <string_view>
  <thread>
  <utility>
  <variant>
  <vector>
)
# The test code's JSON printer is declared here, so that no test file instantiates GoogleTest's
# generic printer for the JSON type.
set(VESK_TEST_PCH_HEADERS ${VESK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
  "${PROJECT_SOURCE_DIR}/tests/support/json_print.hpp")

# A holder needs one source of its own: an empty one, rewritten only when its text changes.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/vesk_pch_holder.cpp"
  CONTENT "// Compiles nothing: its target only builds the shared precompiled header.\n")

# vesk_use_test_flags(<target>): the flags the test code adds (VESK_TEST_CXX_FLAGS).
function(vesk_use_test_flags target)
  separate_arguments(flags UNIX_COMMAND "${VESK_TEST_CXX_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
endfunction()

add_library(vesk_pch OBJECT "${CMAKE_BINARY_DIR}/vesk_pch_holder.cpp")
target_link_libraries(vesk_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
target_include_directories(vesk_pch PRIVATE "${PROJECT_SOURCE_DIR}/platform")
target_precompile_headers(vesk_pch PRIVATE ${VESK_PCH_HEADERS})

# A precompiled header is only used with the flags it was built with, so the platform layers
# get one of their own when they are compiled with flags of their own.
if(VESK_PLATFORM_CXX_FLAGS)
  separate_arguments(VESK_PLATFORM_FLAG_LIST UNIX_COMMAND "${VESK_PLATFORM_CXX_FLAGS}")
  add_library(vesk_platform_pch OBJECT "${CMAKE_BINARY_DIR}/vesk_pch_holder.cpp")
  target_link_libraries(vesk_platform_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_include_directories(vesk_platform_pch PRIVATE "${PROJECT_SOURCE_DIR}/platform")
  target_precompile_headers(vesk_platform_pch PRIVATE ${VESK_PCH_HEADERS})
  target_compile_options(vesk_platform_pch PRIVATE ${VESK_PLATFORM_FLAG_LIST})
endif()

if(VESK_BUILD_TESTS)
  add_library(vesk_test_pch OBJECT "${CMAKE_BINARY_DIR}/vesk_pch_holder.cpp")
  target_link_libraries(vesk_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gmock)
  target_include_directories(vesk_test_pch PRIVATE "${PROJECT_SOURCE_DIR}/platform" "${PROJECT_SOURCE_DIR}/tests")
  target_precompile_headers(vesk_test_pch PRIVATE ${VESK_TEST_PCH_HEADERS})
  vesk_use_test_flags(vesk_test_pch)
endif()

# vesk_use_pch(<target>): a library or benchmark target reuses vesk_pch.
function(vesk_use_pch target)
  target_precompile_headers(${target} REUSE_FROM vesk_pch)
endfunction()

# vesk_use_platform_build(<target>): a platform layer or the test stand-ins: the library's
# precompiled header, or with VESK_PLATFORM_CXX_FLAGS those flags and their own header.
function(vesk_use_platform_build target)
  if(VESK_PLATFORM_CXX_FLAGS)
    target_compile_options(${target} PRIVATE ${VESK_PLATFORM_FLAG_LIST})
    target_precompile_headers(${target} REUSE_FROM vesk_platform_pch)
  else()
    vesk_use_pch(${target})
  endif()
endfunction()

# vesk_use_test_pch(<target>): test code (support library, test binaries) reuses vesk_test_pch.
function(vesk_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM vesk_test_pch)
endfunction()

# vesk_add_test_support(): the stand-in servers and helpers of tests/support, for the tests and
# the benchmarks. They hold no test-framework code, so they are compiled like the platform
# layers (their precompiled header and flags): the stand-ins serve 10,000-document workloads,
# which the test code's lighter optimisation would slow down.
function(vesk_add_test_support)
  if(TARGET test_support)
    return()
  endif()
  file(GLOB support_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
  add_library(test_support STATIC ${support_sources})
  target_include_directories(test_support PUBLIC "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_support PUBLIC host vesk_core http elasticsearch vesk_inference GTest::gtest GTest::gmock)
  vesk_use_platform_build(test_support)
  # With VESK_STAND_IN_CXX_FLAGS the stand-in servers are a library of their own with those flags
  # added, and without a precompiled header (the shared ones hold the other flags, which clang
  # will not mix).
  if(VESK_STAND_IN_CXX_FLAGS)
    set(stand_in_sources ${support_sources})
    list(FILTER stand_in_sources INCLUDE REGEX
      "/(elasticsearch_(aggregations|documents|field_names|keys|query|scripts|search|security|server|store|values)|neo4j_[a-z]+|http_server|memory_server|openai_server|platform_server|postgres_server|temp_dir|tls_certificate)[.]cpp$")
    list(REMOVE_ITEM support_sources ${stand_in_sources})
    set_property(TARGET test_support PROPERTY SOURCES ${support_sources})
    add_library(test_stand_ins STATIC ${stand_in_sources})
    target_include_directories(test_stand_ins PUBLIC "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(test_stand_ins PUBLIC host vesk_core http elasticsearch vesk_inference)
    separate_arguments(stand_in_flags UNIX_COMMAND "${VESK_STAND_IN_CXX_FLAGS}")
    target_compile_options(test_stand_ins PRIVATE ${VESK_PLATFORM_FLAG_LIST} ${stand_in_flags})
    target_link_libraries(test_support PUBLIC test_stand_ins)
  endif()
  # The HTTP stand-in server instantiates the HTTP library's reader and writer in coroutines for a
  # plain and a TLS stream: optimised, it alone compiles for about 100 s of CPU in each preset
  # that builds the tests (three in CI), three times its unoptimised cost, while the stand-ins'
  # time goes on their documents, not on the HTTP framing. So it compiles at -O0, outside the
  # unity batches and without the precompiled header (built optimised, which clang will not mix).
  set_source_files_properties("${PROJECT_SOURCE_DIR}/tests/support/http_server.cpp" PROPERTIES
    COMPILE_OPTIONS -O0 SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Every installed library, built by `make install` without the tests, benchmarks and examples.
add_custom_target(vesk_libraries)

# vesk_export_library(<name> <include root> <header dir or "">)
# What every library of the project shares: the C++20 requirement (cxx_std_20 on its interface),
# the include root (this tree's folder while
# building, <prefix>/include/vesk once installed), the `vesk_memory::<name>` alias, the archive
# name (libvesk_memory_<name>.a unless the name starts with vesk_memory already, so that the
# layers' short names, libhost.a or libhttp.a, never meet another project's under a shared
# prefix), and the install of the archive (in the export set) and of the headers of
# <header dir>.
function(vesk_export_library name include_root header_dir)
  target_include_directories(${name} PUBLIC
    "$<BUILD_INTERFACE:${include_root}>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vesk>")
  # The headers are C++20 (coroutines, concepts): a target that links the library compiles as
  # C++20 at least, whatever its project's default.
  target_compile_features(${name} PUBLIC cxx_std_20)
  add_library(vesk_memory::${name} ALIAS ${name})
  if(NOT name MATCHES "^vesk_memory")
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "vesk_memory_${name}")
  endif()
  add_dependencies(vesk_libraries ${name})
  install(TARGETS ${name} EXPORT vesk_memoryTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  if(header_dir)
    get_filename_component(folder "${header_dir}" NAME)
    install(DIRECTORY "${header_dir}/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/vesk/${folder}"
      FILES_MATCHING PATTERN "*.hpp")
  endif()
endfunction()

# vesk_add_library(<name> [BUILD_TYPE_FLAGS] [DEPS <targets>...])
# One static library from every .cpp in the calling folder; the include root is the
# folder's parent so headers are included as "<name>/<file>.hpp". BUILD_TYPE_FLAGS: a platform
# layer compiled with the build type's flags alone (and the library's precompiled header), not
# VESK_PLATFORM_CXX_FLAGS.
function(vesk_add_library name)
  cmake_parse_arguments(ARG "BUILD_TYPE_FLAGS" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${sources})
  vesk_export_library(${name} "${CMAKE_CURRENT_SOURCE_DIR}/.." "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_BUILD_TYPE_FLAGS)
    vesk_use_pch(${name})
  else()
    vesk_use_platform_build(${name})
  endif()
endfunction()

# vesk_add_test_area(<area> LIBS <targets>... [SHARDS <n>])
# One test binary per area: every tests/<area>/*_test.cpp linked with the support library.
# ctest runs it as <n> shards (default 1), each one process running every n-th test in a
# shuffled order (scripts/run-test-shard): a process per shard, not per test, so the suite costs
# what its tests cost, and the parallel shards of a large binary fill the cores. Named
# <area>_tests.shard<i>of<n>; one test alone: build/tests/<area>_tests --gtest_filter=<name>.
function(vesk_add_test_area area)
  cmake_parse_arguments(ARG "" "SHARDS" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  set(target "${area}_tests")
  string(REPLACE "/" "_" target "${target}")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} test_support GTest::gmock_main)
  vesk_use_test_pch(${target})
  vesk_use_test_flags(${target})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY VESK_TEST_BINARIES "$<TARGET_FILE:${target}> ${ARG_SHARDS}")
  set_property(GLOBAL APPEND PROPERTY VESK_TEST_TARGETS ${target})
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    # No TIMEOUT of its own: the test preset's limit (300 s, 600 s under ASan) holds a shard.
    add_test(NAME ${target}.shard${index}of${ARG_SHARDS}
             COMMAND "${PROJECT_SOURCE_DIR}/scripts/run-test-shard" "$<TARGET_FILE:${target}>" ${index} ${ARG_SHARDS})
  endforeach()
endfunction()
