/* stb_dxt's block encoder, the benchmark's peer, built here with its own flags
   (-O3 -march=native, see CMakeLists.txt) rather than taken from the distribution's library. */
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>
