# The installed package: the export set of every library, found by find_package(vesk_memory).
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vesk_memory")

install(EXPORT vesk_memoryTargets NAMESPACE vesk_memory:: DESTINATION "${VESK_CMAKE_INSTALL_DIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/vesk_memoryConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfig.cmake" INSTALL_DESTINATION "${VESK_CMAKE_INSTALL_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/vesk_memoryConfigVersion.cmake" DESTINATION "${VESK_CMAKE_INSTALL_DIR}")
