// Content hashes of byte strings: XXH3 is the module's one hash function for texts, whether the hash is
// shown to callers (dedup, signatures) or keys a table (with a seed, see platform/seeded_hash.hpp).
// Thread-safety: all functions are pure.
#pragma once

#include <cstdint>
#include <string_view>

#include <xxhash.h>

namespace ombrix::hash {

// XXH3-64 of `bytes`, with the default secret and the given seed (0: the unseeded XXH3-64).
inline std::uint64_t xxh3_64(std::string_view bytes, std::uint64_t seed = 0) noexcept {
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

// The low half of XXH3-128 of `bytes` (seed 0, default secret).
inline std::uint64_t xxh3_128_low(std::string_view bytes) noexcept {
    return XXH3_128bits(bytes.data(), bytes.size()).low64;
}

}  // namespace ombrix::hash
