# Cross build for 64-bit ARM Linux (aarch64-linux-gnu) with Debian's cross
# compiler (crossbuild-essential-arm64) and the :arm64 multiarch -dev packages
# installed beside the build machine's own (dpkg --add-architecture arm64).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# Programs built here (tests, test discovery) run under qemu-user: the
# emulator is named explicitly, since binfmt_misc may not be available (e.g.
# in a container). The programs also get KVM_TEST_EMULATOR in their
# environment, so that a test that starts another aarch64 program of this
# build (the end-to-end harness starting the service) can start it through the
# same emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

# Libraries and CMake package files of the target come from the aarch64
# multiarch folders (/usr/lib/aarch64-linux-gnu, chosen by the library
# architecture above), headers from /usr/include; pkg-config reads only the
# aarch64 .pc files. The build machine's programs (cmake -P, zip) are found as
# usual.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(KVM_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KVM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KVM_QEMU_AARCH64};-E;KVM_TEST_EMULATOR=${KVM_QEMU_AARCH64}")
else()
  message(WARNING "qemu-aarch64-static (qemu-user-static) not found: the tests cannot run "
                  "(build with -DKVM_BUILD_TESTS=OFF, or run scripts/setup arm64)")
endif()
