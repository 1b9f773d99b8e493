# Install rules: the header, the shared library (libvorl.so.0 and its
# libvorl.so link), the static library, vorl.pc for pkg-config and the CMake
# package (find_package(vorl CONFIG): vorl::vorl, the shared library, and
# vorl::vorl_static), each into the prefix's usual directory.
include(CMakePackageConfigHelpers)

install(TARGETS vorl vorl_static EXPORT vorlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vorl.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VORL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorl)
install(EXPORT vorlTargets NAMESPACE vorl:: DESTINATION ${VORL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlConfig.cmake INSTALL_DESTINATION ${VORL_CMAKE_DIR})
# One SONAME serves every 0.x release; the package promises the same.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlConfig.cmake ${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
  DESTINATION ${VORL_CMAKE_DIR})

# vorl.pc names the prefix that `cmake --install --prefix` gives, so it is
# written at install time from the template that configuring fills in.
# The S3 backend's libraries are named in Libs.private rather than
# Requires.private: pkg-config would then want their own .pc files for every
# use, and with --static it would add what linking libcurl itself statically
# needs, which a static libvorl linked against the shared libcurl does not.
if(VORL_S3)
  set(VORL_PC_S3_LIBS " -lcurl -lcrypto")
else()
  set(VORL_PC_S3_LIBS "")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VORL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VORL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# Kept for the install step to fill in.
set(VORL_INSTALL_PREFIX "@VORL_INSTALL_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorl.pc.in ${PROJECT_BINARY_DIR}/vorl.pc.in @ONLY)
install(CODE "set(VORL_PC_TEMPLATE \"${PROJECT_BINARY_DIR}/vorl.pc.in\")
set(VORL_PC_OUT \"${PROJECT_BINARY_DIR}/vorl.pc\")")
install(CODE [[
file(READ "${VORL_PC_TEMPLATE}" vorl_pc)
string(REPLACE "@VORL_INSTALL_PREFIX@" "${CMAKE_INSTALL_PREFIX}" vorl_pc "${vorl_pc}")
file(WRITE "${VORL_PC_OUT}" "${vorl_pc}")
]])
install(FILES ${PROJECT_BINARY_DIR}/vorl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
