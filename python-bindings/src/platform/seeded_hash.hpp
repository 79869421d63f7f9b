// Hashing for tables keyed by values an outside caller chooses: a per-process random seed mixed in with a
// 64-bit finalizer (for 64-bit keys) or given to XXH3 (for texts), so that keys picked to collide in the
// low bits cannot degrade a table.
// Thread-safety: process_seed() is initialised once (a function-local static) and then read-only; the
// mixers are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

#include "platform/hash.hpp"

namespace ombrix::platform {

inline std::uint64_t process_seed() {
    static const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    return seed;
}

inline std::uint64_t seeded_mix(std::uint64_t h, std::uint64_t seed = process_seed()) noexcept {
    std::uint64_t x = h ^ seed;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// XXH3-64 of a text under the process seed: for tables keyed by texts an outside caller chooses.
inline std::uint64_t seeded_text_hash(std::string_view text) noexcept {
    return hash::xxh3_64(text, process_seed());
}

// For unordered containers keyed by texts (transparent: std::string keys are found by std::string_view).
struct SeededTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return static_cast<std::size_t>(seeded_text_hash(text));
    }
};

// For unordered containers keyed by 64-bit content hashes.
struct SeededHash {
    static std::uint64_t seed() { return process_seed(); }
    std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(seeded_mix(k)); }
};

}  // namespace ombrix::platform
