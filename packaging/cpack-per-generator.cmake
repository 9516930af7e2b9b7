# SPDX-License-Identifier: MIT
# Read by cpack once for each generator. The Debian package holds what
# `cmake --install` installs, in one package; the tarballs come one for each
# component: the programs as installed, and the static programs.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL programs)
  set(CPACK_DEB_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
endif()
