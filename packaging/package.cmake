# SPDX-License-Identifier: MIT
# What a distribution asks for beside the programs: the licence as a
# machine-readable copyright file, a changelog, and the tags lintian is told
# to expect, each with its reason.
set(PACKAGE_MAINTAINER "fanout-showfile maintainers <maintainers@fanout-showfile.invalid>"
  CACHE STRING "Who is named as the maintainer of the packages")
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in packaging/changelog @ONLY)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog > ${changelog}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the changelog")
add_custom_target(changelog ALL DEPENDS ${changelog})
foreach(component programs static)
  set(exclude)
  if(component STREQUAL static)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(FILES README.md ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT ${component} ${exclude})
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${PROJECT_NAME} COMPONENT programs)

# `cpack` in a build directory makes the Debian package, a tarball of what
# `cmake --install` puts in place, and a tarball of the static programs
# (packaging/cpack-per-generator.cmake keeps those out of the Debian package).
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT ${PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_COMPONENTS_ALL programs)
if(STATIC_TARBALL)
  list(APPEND CPACK_COMPONENTS_ALL static)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-per-generator.cmake)
set(CPACK_STRIP_FILES ON)
# Labelled and named for the machine the programs are built for, which a
# cross build says, never for the one that builds them: by the Debian
# architecture of the target's multiarch triplet, since a processor alone
# cannot tell armel from armhf.
set(debian_architecture_x86_64-linux-gnu amd64)
set(debian_architecture_aarch64-linux-gnu arm64)
set(debian_architecture_arm-linux-gnueabihf armhf)
set(debian_architecture_arm-linux-gnueabi armel)
set(debian_architecture_i386-linux-gnu i386)
set(debian_architecture_mips64el-linux-gnuabi64 mips64el)
set(debian_architecture_mipsel-linux-gnu mipsel)
set(debian_architecture_powerpc64le-linux-gnu ppc64el)
set(debian_architecture_s390x-linux-gnu s390x)
if(DEFINED debian_architecture_${CMAKE_LIBRARY_ARCHITECTURE})
  set(DEBIAN_ARCHITECTURE ${debian_architecture_${CMAKE_LIBRARY_ARCHITECTURE}})
elseif(NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE DEBIAN_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT DEBIAN_ARCHITECTURE)
  set(DEBIAN_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_SYSTEM_NAME linux-${DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCHITECTURE})
set(tarball ${PROJECT_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_PROGRAMS_FILE_NAME ${tarball})
set(CPACK_ARCHIVE_STATIC_FILE_NAME ${tarball}-static)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "fanout copies its standard input, chunk by chunk as it arrives, to its
standard output and to every file named on its command line. showfile
writes the file named by its first argument, or its standard input, to
its standard output. Both report every failure and never lose data
quietly.")
# The release of the source is packaging/source-release's, made from the
# last commit; `cpack --config CPackSourceConfig.cmake` packs the tree as it
# stands, without what is not source, in one format.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.ci/")
include(CPack)

