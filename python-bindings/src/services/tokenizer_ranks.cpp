// Rank table (see tokenizer_ranks.hpp): building, long-key hashing, and marking the keys that merge back
// into themselves.
#include "services/tokenizer_ranks.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#define XXH_INLINE_ALL
#include "platform/hash.hpp"

#include "platform/pool.hpp"
#include "services/tokenizer_merge.hpp"

namespace ombrix::tokenizer {

namespace {

[[noreturn]] void capacity_overflow() { throw std::length_error(kReasonText.format(Reason::CapacityOverflow)); }

}  // namespace

// pair_ranks_ has one entry per two-byte key, indexed by first byte << 8 | second byte, and starts
// all kNone like byte_ranks_.
RankTable::RankTable() : seed_(platform::process_seed()), pair_ranks_(65536, kNone) {
    std::fill(std::begin(byte_ranks_), std::end(byte_ranks_), kNone);
}

std::uint64_t RankTable::hash_long(const char* p, std::size_t n) const noexcept {
    return hash::xxh3_64({p, n}, seed_);
}

// want is the smallest power of two from 16 with 3 * want >= 4 * n. For n = 100, 128 gives 384 <
// 400, so want is 256.
void RankTable::reserve(std::size_t n) {
    // At most three quarters full; the filter, sixteen bits per slot, keeps nearly every probe for an
    // absent string from reaching the slots.
    std::size_t want = 16;
    while (want * 3 < 4 * n) want <<= 1;
    if (want <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    std::vector<std::uint32_t> old_offsets = std::move(offsets_);
    slots_.assign(want, Slot{});
    offsets_.assign(want, 0);
    filter_.assign(want / 4, 0);
    // The filter has sixteen bits per slot, and the shift keeps that many top hash bits. For want
    // = 256 that is 4096 bits, countr_zero is 12 and the shift is 52.
    filter_shift_ = 64 - unsigned(std::countr_zero(want * 16));
    const std::size_t mask = want - 1;
    for (std::size_t j = 0; j < old.size(); ++j) {
        const Slot& s = old[j];
        if (s.len == kEmpty) continue;
        std::size_t len = s.len & ~kWhole;
        const std::uint64_t h = hash(s.head, arena_.data() + old_offsets[j], len);
        std::size_t i = h & mask;
        while (slots_[i].len != kEmpty) i = (i + 1) & mask;
        slots_[i] = s;
        offsets_[i] = old_offsets[j];
        set_filter_bit(h);
    }
}

void RankTable::insert(std::string_view key, std::uint32_t rank) {
    // This keeps the load at or below three quarters before the new key lands. For example, with
    // 12 keys in 16 slots, 52 > 48, so the table grows to reserve(26), which is 64 slots.
    if (4 * (count_ + 1) > 3 * slots_.size()) reserve(2 * count_ + 2);
    if (key.size() >= kEmpty) capacity_overflow();
    // One- and two-byte keys also fill the direct arrays, and they still take a slot below.
    if (key.size() == 1) byte_ranks_[static_cast<unsigned char>(key[0])] = rank;
    if (key.size() == 2) pair_ranks_[static_cast<unsigned char>(key[0]) << 8 | static_cast<unsigned char>(key[1])] = rank;
    const std::uint64_t head = load_head(key.data(), key.size());
    const std::uint64_t h = hash(head, key.data(), key.size());
    const std::size_t i = probe(key.data(), key.size(), head, h);
    Slot& s = slots_[i];
    // A key already present only gets its rank overwritten. The count, the arena and the filter
    // stay as they are.
    if (s.len != kEmpty) {
        s.rank = rank;
        return;
    }
    s.head = head;
    s.len = std::uint32_t(key.size());
    s.rank = rank;
    // Keys of up to 8 bytes live whole in head, while longer ones are appended to arena_ at
    // offsets_[slot].
    if (key.size() > 8) {
        // Offsets are 32-bit: four gigabytes of long keys is past any rank file.
        if (arena_.size() > 0xFFFFFFFFu - key.size()) capacity_overflow();
        offsets_[i] = std::uint32_t(arena_.size());
        arena_.append(key);
    }
    set_filter_bit(h);
    ++count_;
}

const char* RankTable::key_bytes(std::size_t slot) const noexcept {
    const Slot& s = slots_[slot];
    // The pointer points into slots_ or arena_, so it is valid only until the table next grows or
    // gains a long key.
    return (s.len & ~kWhole) <= 8 ? reinterpret_cast<const char*>(&s.head) : arena_.data() + offsets_[slot];
}

std::vector<RankTable::MergedKey> RankTable::mark_whole_keys() {
    // Flags are gathered apart and applied after the parallel pass: workers only read the table.
    std::vector<std::size_t> occupied;
    occupied.reserve(count_);
    // Empty keys stay kNotWhole. Single bytes count as whole with split 0 but are flagged without
    // being returned.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].len != kEmpty) occupied.push_back(i);
    constexpr std::uint32_t kNotWhole = 0xFFFFFFFFu;
    std::vector<std::uint32_t> split(occupied.size(), kNotWhole);
    // Each worker has its own MergeScratch and writes only its own split entries.
    pool::parallel_for(occupied.size(), 4096, [&](std::size_t begin, std::size_t end) {
        MergeScratch m;
        for (std::size_t k = begin; k < end; ++k) {
            const Slot& s = slots_[occupied[k]];
            std::size_t n = s.len & ~kWhole;
            if (n == 0) continue;
            if (n == 1) {
                split[k] = 0;
                continue;
            }
            if (const auto at = last_merge_of_whole(*this, key_bytes(occupied[k]), n, m)) split[k] = std::uint32_t(*at);
        }
    });
    std::vector<MergedKey> merged;
    for (std::size_t k = 0; k < occupied.size(); ++k) {
        if (split[k] == kNotWhole) continue;
        Slot& s = slots_[occupied[k]];
        s.len |= kWhole;
        const std::uint32_t n = s.len & ~kWhole;
        // len carries the kWhole flag from here on, so its length must be masked, as it is here.
        if (n >= 2) merged.push_back({key_bytes(occupied[k]), n, s.rank, split[k]});
    }
    return merged;
}

}  // namespace ombrix::tokenizer
