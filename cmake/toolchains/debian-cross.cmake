# Shared part of the toolchain files for Debian's cross compilers. The target's
# libraries (libcrypto, GoogleTest) are Debian multiarch packages installed
# beside the host's, in /usr/lib/<triplet>; scripts/cross-setup.sh installs
# them. Expects PKG_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and PKG_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PKG_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PKG_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PKG_CROSS_TRIPLET})

# Never pick up the host's libraries as the target's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# Test binaries run under qemu-user, named explicitly: binfmt_misc is not
# something a build machine can be relied on to have.
find_program(PKG_QEMU_PROGRAM ${PKG_QEMU})
if(NOT PKG_QEMU_PROGRAM)
    set(PKG_QEMU_PROGRAM ${PKG_QEMU}) # the tests then fail, naming it
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${PKG_QEMU_PROGRAM} -L /usr/${PKG_CROSS_TRIPLET})
