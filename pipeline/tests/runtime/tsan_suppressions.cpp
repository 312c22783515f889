// Debian's oneTBB is not built for ThreadSanitizer, so its hand-offs (spawning, stealing, waiting)
// are invisible to it. The bookkeeping that oneTBB's headers compile into our own code (task
// objects, range splitting, the wait counters of a parallel loop on the waiting thread's stack)
// then shows up as races between threads that oneTBB did order. Reports whose innermost frame lies
// in oneTBB's headers, or in the atomics those headers use, are dropped; every race whose accesses
// are both in our code is still reported. PoolFence makes the hand-offs of our own data visible.

#if defined(__SANITIZE_THREAD__)
// A long history, so that the other side of a report (often a task object written long before a
// worker runs it) can be restored and matched against the suppressions.
extern "C" const char* __tsan_default_options() {
  return "history_size=7";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race_top:/oneapi/tbb/\n"
         "race_top:tbb::detail\n"
         "race_top:std::__atomic_base\n"
         // Memory calls made inside the uninstrumented library itself.
         "called_from_lib:libtbb.so\n";
}
#endif
