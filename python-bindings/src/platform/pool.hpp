// The process-wide data-parallel pool (oneTBB), started on first use, one worker per logical processor.
//
// A batch is split into contiguous pieces of at least `min_piece` items; the calling thread blocks until
// every piece is done. Results are written by index, so nothing depends on scheduling. Zero or one item
// runs on the calling thread. Work items must never touch Python objects.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace ombrix::pool {

// Runs body(begin, end) over pieces covering [0, n).
void parallel_for(std::size_t n, std::size_t min_piece,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Computes fn(i) for every i in [0, n) and returns the results in input order.
template <class Out, class Fn>
std::vector<Out> parallel_map(std::size_t n, std::size_t min_piece, Fn&& fn) {
    std::vector<Out> out(n);
    parallel_for(n, min_piece, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = fn(i);
    });
    return out;
}

}  // namespace ombrix::pool
