#pragma once

// How the process's allocator hands memory back to the system.

namespace os {

// Blocks of 256 KiB and more get pages of their own, given back to the system when freed.
// (glibc otherwise raises that bound to the largest block freed so far, so that a command
// which read one message of 12 MB keeps each later buffer of megabytes in its heap after
// use, and its peak memory grows by them.) Call once at start-up; nothing on Windows.
void return_large_blocks_when_freed() noexcept;

// Gives the pages of freed memory back to the system, so that the process's size follows
// what it holds while a large result is taken apart. Costs a walk of the heap: call it
// every few megabytes, not per block. Nothing where the allocator does not offer it.
void release_free_memory() noexcept;

}  // namespace os
