# Shared helpers for the project's targets.

# Heavy third-party headers compiled once per target.
set(VESK_PCH_HEADERS
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/co_spawn.hpp>
  <string>
  <vector>
  <map>
  <memory>
  <optional>
  <functional>
)

function(vesk_use_pch target)
  target_precompile_headers(${target} PRIVATE ${VESK_PCH_HEADERS})
endfunction()

# vesk_add_library(<name> [DEPS <targets>...])
# One static library from every .cpp in the calling folder; the include root is the
# folder's parent so headers are included as "<name>/<file>.hpp".
function(vesk_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/..")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vesk_use_pch(${name})
endfunction()

# vesk_add_test_area(<area> LIBS <targets>...)
# One test binary per area: every tests/<area>/*_test.cpp linked with the support library.
function(vesk_add_test_area area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  set(target "${area}_tests")
  string(REPLACE "/" "_" target "${target}")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} test_support GTest::gmock_main)
  vesk_use_pch(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
endfunction()
