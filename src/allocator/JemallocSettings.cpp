// Read by jemalloc when it starts; MALLOC_CONF in the environment still wins.
// background_thread: freed memory goes back to the system about ten seconds
// after the program stopped using it, so a process that solved flow on a
// large map does not keep its gigabytes while idle, and back-to-back solves
// reuse them instead of faulting in fresh pages.
// tcache_max: blocks up to 8 MiB (jemalloc's most) are kept for reuse per
// thread. The flow solver's library frees and allocates its arrays for every
// solve; beyond the default 32 KiB, each came back as fresh pages (on a
// 256 x 256 map that made a solve 1.8 times as slow as with glibc's
// allocator).
// tcache_nslots_small_max: a new thread's cache is sized by its slots, and
// the parallel loops start threads for every pass; with the default 200 per
// small size, a closure step spent a tenth of its time faulting in caches.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,tcache_max:8388608,tcache_nslots_small_max:20";
}
