#include "platform/pool.hpp"

#include <exception>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace ombrix::pool {
namespace {

// One arena for the whole process, built on first use and never destroyed (pool workers may outlive
// interpreter finalisation; destroying the arena at exit would race with them).
tbb::task_arena& arena() {
    static tbb::task_arena* instance = [] {
        auto* a = new tbb::task_arena(tbb::task_arena::automatic);
        a->initialize();
        return a;
    }();
    return *instance;
}

}  // namespace

void parallel_for(std::size_t n, std::size_t min_piece,
                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    if (min_piece == 0) min_piece = 1;
    if (n <= 1 || n <= min_piece) {
        body(0, n);
        return;
    }
    // An exception thrown by a piece (bad_alloc, a fault) is carried back to the caller after the batch.
    std::exception_ptr failure;
    std::mutex failure_lock;
    arena().execute([&] {
        // blocked_range splits while a range is larger than its grain, into halves: a grain of
        // 2*min_piece-1 keeps every piece at min_piece items or more.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, 2 * min_piece - 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                try {
                    body(r.begin(), r.end());
                } catch (...) {
                    std::lock_guard<std::mutex> guard(failure_lock);
                    if (!failure) failure = std::current_exception();
                }
            });
    });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ombrix::pool
