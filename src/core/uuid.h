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

// The version-4 UUID made of 16 random bytes, written into `out`; for
// callers that draw the randomness of many IDs at once.
void UuidFromRandom(const unsigned char* b, std::string& out);

}  // namespace qb
