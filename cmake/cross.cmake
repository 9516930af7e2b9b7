# SPDX-License-Identifier: MIT
# Cross build with Debian's cross compiler for the GNU triplet the preset
# gives in CROSS_TRIPLET (aarch64-linux-gnu, mipsel-linux-gnu, ...), the
# target's libraries from its multiarch packages, and its programs run under
# qemu-user.
#
# CMake reads this file again for each of its compiler checks, which see no
# cache variable but those named in CMAKE_TRY_COMPILE_PLATFORM_VARIABLES.
if(NOT CROSS_TRIPLET)
  message(FATAL_ERROR "cross.cmake: the preset names no CROSS_TRIPLET")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_TRIPLET)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# Where Debian keeps the target's libraries, which is the triplet save for
# 32-bit x86 (i686-linux-gnu builds for i386-linux-gnu): the compiler says.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
  OUTPUT_VARIABLE CMAKE_LIBRARY_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

# qemu names a few processors its own way.
set(qemu_i686 i386)
set(qemu_powerpc64le ppc64le)
if(DEFINED qemu_${CMAKE_SYSTEM_PROCESSOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_${CMAKE_SYSTEM_PROCESSOR}}-static)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
endif()
