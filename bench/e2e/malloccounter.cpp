// SPDX-License-Identifier: Apache-2.0
// A counting allocator for the end-to-end benchmark, preloaded into a client
// (LD_PRELOAD) for the run that counts allocations: every allocation function
// counts once and forwards to the C library's own.

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<unsigned long long> g_count{0};

void count()
{
    g_count.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned long long e2eMallocCount()
{
    return g_count.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) void* malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* pointer, size_t size)
{
    count();
    return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void free(void* pointer)
{
    __libc_free(pointer);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size)
{
    count();
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}

} // extern "C"
