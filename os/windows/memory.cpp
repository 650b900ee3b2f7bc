#include "os/memory.hpp"

namespace os {

// The Windows heap maps large blocks on their own already.
void return_large_blocks_when_freed() noexcept {}

void release_free_memory() noexcept {}

}  // namespace os
