// toml++'s compiled part, built into a wheel's extension: Debian ships it as a shared library
// only. Compiled with the flags that its pkg-config file gives the core (TOML_SHARED_LIB=1), so
// that these are the definitions the core's toml layer was compiled against.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
