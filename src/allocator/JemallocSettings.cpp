// Read by jemalloc when it starts; MALLOC_CONF in the environment still wins.
// A background thread hands freed memory back to the system about ten seconds
// after the program stopped using it, so a process that solved flow on a large
// map does not keep its gigabytes while idle, and back-to-back solves reuse
// them instead of faulting in fresh pages.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
