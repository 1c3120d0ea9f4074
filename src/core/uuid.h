// Random bytes from the OS and version-4 UUIDs made from them.
#pragma once

#include <cstddef>
#include <string>

namespace qb {

// Fills `buf` from the kernel's cryptographic source. Aborts the process if
// the source fails: nothing that needs fresh randomness can go on without it.
void RandomBytes(void* buf, size_t len);

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string NewUuid();

}  // namespace qb
