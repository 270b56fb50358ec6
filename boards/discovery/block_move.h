// The board images' memmove, callable under its own name so that a host test can run it.
#pragma once

#include <cstddef>

namespace discovery {

// memmove's contract: n bytes from src to dst, the two ranges may overlap.
void* block_move(void* dst, const void* src, size_t n);

}  // namespace discovery
