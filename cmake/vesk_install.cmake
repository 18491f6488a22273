# The installed package: the export set of every library, found by find_package(vesk_memory).
include(CMakePackageConfigHelpers)
include("${CMAKE_CURRENT_LIST_DIR}/vesk_memoryCompilerCheck.cmake")

set(VESK_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vesk_memory")

install(EXPORT vesk_memoryTargets NAMESPACE vesk_memory:: DESTINATION "${VESK_CMAKE_INSTALL_DIR}")

# The toolchain the archives were built with, which the package config checks a project's
# against (vesk_memoryCompilerCheck.cmake).
vesk_memory_compiler_major(VESK_CXX_COMPILER_VERSION_MAJOR)
vesk_memory_cxx_standard_library(VESK_CXX_STANDARD_LIBRARY)

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/vesk_memoryConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfig.cmake" INSTALL_DESTINATION "${VESK_CMAKE_INSTALL_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfigVersion.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/vesk_memoryCompilerCheck.cmake" DESTINATION "${VESK_CMAKE_INSTALL_DIR}")
