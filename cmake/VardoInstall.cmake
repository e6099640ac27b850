# Installation of vardo.so and its programs, and the packages hosts build
# against: the CMake package (find_package(vardo CONFIG) -> vardo::vardo),
# the pkg-config file vardo.pc and the generated version header.
#
# Installed layout under the prefix:
#   lib/vardo.so, lib/libCtrlSpecialDecode.so   (RUNPATH of vardo.so: $ORIGIN)
#   bin/vardo-sim, bin/vardo-adsb               (RUNPATH: $ORIGIN/../lib)
#   include/vardo/*.h                           (one directory: Bit.h, Json.h
#                                                are too generic for include/)
#   lib/cmake/vardo/, lib/pkgconfig/vardo.pc
# Everything is found relative to the file that needs it, so the installed
# tree can be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VARDO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vardo)

# Version header, from project(VERSION).
configure_file(${CMAKE_CURRENT_LIST_DIR}/vardo_version.h.in
               ${PROJECT_BINARY_DIR}/include/vardo_version.h @ONLY)
target_include_directories(vardo PUBLIC
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)

# vardo.so keeps its file name and its SONAME "vardo.so" (no version
# suffix: hosts and the service's own users look for exactly that name).
# It finds the decoder library beside itself.
set_target_properties(vardo PROPERTIES INSTALL_RPATH "$ORIGIN")

# Programs find vardo.so and the decoder in the library directory.
file(RELATIVE_PATH _vardo_bin_to_lib
     /vardo_prefix/${CMAKE_INSTALL_BINDIR} /vardo_prefix/${CMAKE_INSTALL_LIBDIR})
set(_vardo_programs vardo-sim vardo-adsb)
set_target_properties(${_vardo_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${_vardo_bin_to_lib}")

install(TARGETS vardo CtrlSpecialDecode EXPORT vardoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vardo)
install(TARGETS ${_vardo_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers: the exported declarations, the decoder interface and the
# version header.
file(GLOB _vardo_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${_vardo_headers} ${PROJECT_SOURCE_DIR}/decoder/include/SpecDecd.h ${PROJECT_BINARY_DIR}/include/vardo_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vardo)

# CMake package.
install(EXPORT vardoTargets NAMESPACE vardo:: DESTINATION ${VARDO_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vardoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vardoConfig.cmake
  INSTALL_DESTINATION ${VARDO_INSTALL_CMAKEDIR})
# 0.x: a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vardoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vardoConfig.cmake
              ${PROJECT_BINARY_DIR}/vardoConfigVersion.cmake
        DESTINATION ${VARDO_INSTALL_CMAKEDIR})

# pkg-config file, relocatable: the prefix is found from the file's own
# directory (pkg-config's pcfiledir).
file(RELATIVE_PATH VARDO_PC_PREFIX_REL
     /vardo_prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /vardo_prefix)
string(REGEX REPLACE "/$" "" VARDO_PC_PREFIX_REL "${VARDO_PC_PREFIX_REL}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vardo.pc.in ${PROJECT_BINARY_DIR}/vardo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vardo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Python module (ctypes, standard library only). Its default library path
# is <libdir>/vardo.so, two levels up from this directory.
install(FILES ${PROJECT_SOURCE_DIR}/python/vardo.py
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages)
