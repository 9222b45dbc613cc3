// The process's environment block, handed to the programs it starts. glibc declares it only under
// _GNU_SOURCE and FreeBSD's headers not at all (there the executable defines it, in crt1).
#pragma once

extern "C" {
extern char** environ;
}
