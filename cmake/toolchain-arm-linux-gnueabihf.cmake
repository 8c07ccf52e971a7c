# Cross build for 32-bit ARM Linux with hardware floating point (armhf) with
# Debian's g++-arm-linux-gnueabihf, run through qemu-arm-static.
set(LINUX_CROSS_TRIPLE arm-linux-gnueabihf)
set(LINUX_CROSS_PROCESSOR armv7l)
set(LINUX_CROSS_PACKAGE g++-arm-linux-gnueabihf)
set(LINUX_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# 64-bit file offsets and inode numbers (glibc's LFS): without them a 32-bit
# program's readdir() ends early with EOVERFLOW on a folder whose entries
# carry 64-bit offsets, as ext4's hashed ones do for a 64-bit kernel (under
# qemu-user here, or a large file system anywhere), and the program would
# not see the nodes listed there.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
