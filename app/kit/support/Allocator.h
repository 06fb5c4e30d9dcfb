#pragma once
// How the C library's allocator is set for the application's processes. Every chunk upload reads the chunk
// (about 120 KB) into a buffer on the upload thread and frees it once sent. By default glibc gives the freed
// top of that thread's heap back to the kernel at once (an madvise that flushes every CPU's address cache)
// and faults the same pages in again for the next chunk: that took about two thirds of an upload's CPU.
#include <malloc.h>

namespace morvaglint::app::Allocator {

// Call first thing in main, before any thread starts. Buffers up to 1 MiB come from the heap rather than a
// mapping of their own each, and up to 4 MiB of free memory at a heap's top is kept for the next buffer.
inline void keepChunkBuffers() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

} // namespace morvaglint::app::Allocator
