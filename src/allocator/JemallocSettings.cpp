// Read by jemalloc when it starts; MALLOC_CONF in the environment still wins.
// thp:always: hypre's multigrid walks its levels with strides, and on
// transparent huge pages its cycles take markedly less time.
// oversize_threshold:0: blocks of 8 MiB and more (a vector at 1024 x 1024)
// stay in the ordinary arenas, whose freed pages are reused by the next
// solve, rather than in one that hands them back at once.
// background_thread: freed memory goes back to the system some seconds after
// the program stopped using it, so an idle window does not keep the
// gigabytes of a large solve.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,oversize_threshold:0,background_thread:true";
}
