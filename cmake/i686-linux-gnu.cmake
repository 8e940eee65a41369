# The 32-bit build (QRVL32): Debian's i686 cross compiler over the i386 multiarch
# libraries (scripts/deps/i386.txt). The host runs i686 programs, natively or, where the
# kernel cannot, through qemu-user registered by scripts/enable-i386-exec; so the build is
# not marked as cross-compiling: tests, test discovery and Qt's amd64 code generators (moc)
# all run as in the 64-bit build.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Floating point in SSE2 registers as on x86-64, not on the x87 stack with its wider
# intermediates: both builds then compute the same encoder results and write the same files.
# Every processor the game runs on has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(QRVL_DEB_ARCHITECTURE i386)

# Libraries come from the i386 folders only, never from the amd64 ones.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
