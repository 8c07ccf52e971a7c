# Cross build for 64-bit ARM Linux (arm64) with Debian's g++-aarch64-linux-gnu, run through qemu-aarch64-static.
set(LINUX_CROSS_TRIPLE aarch64-linux-gnu)
set(LINUX_CROSS_PROCESSOR aarch64)
set(LINUX_CROSS_PACKAGE g++-aarch64-linux-gnu)
set(LINUX_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
