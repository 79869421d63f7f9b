// Byte-pair encoder (see tokenizer_encoder.hpp): construction, the split of pieces that are not one
// token, and the counts.
#include "services/tokenizer_encoder.hpp"

#include <cstring>
#include <span>
#include <unordered_map>

#define XXH_INLINE_ALL

#include "platform/pool.hpp"
#include "platform/seeded_hash.hpp"

namespace ombrix::tokenizer {

namespace ac = ombrix::aho_corasick;

Result<Bpe> Bpe::build(std::string name, RankTable ranks,
                       const std::vector<std::pair<std::string, std::uint32_t>>& specials) {
    auto t = std::make_shared<Tables>();
    // Distinct texts in first-seen order, each with the id of its last occurrence.
    std::vector<std::string_view> texts;
    std::unordered_map<std::string_view, std::size_t> slot_of;
    for (const auto& [text, id] : specials) {
        if (text.empty()) continue;
        auto [it, fresh] = slot_of.try_emplace(text, texts.size());
        if (fresh) {
            texts.push_back(text);
            t->special_ids.push_back(id);
        } else {
            t->special_ids[it->second] = id;
        }
    }
    if (!texts.empty()) {
        // Bytes, not characters: the texts and the input are both UTF-8, so byte matching is exact.
        auto built = ac::Automaton::build(std::span<const std::string_view>(texts),
                                          ac::Options{ac::MatchKind::LeftmostLongest, false});
        if (!built) return built.error();
        t->specials.emplace(std::move(built).value());
    }
    t->ranks = std::move(ranks);
    t->linear = LinearEncoder::build(t->ranks, t->ranks.mark_whole_keys());
    return Bpe(std::move(name), std::move(t));
}

std::uint64_t PieceMemo::hash(const char* p, std::size_t n) noexcept {
    // Most split pieces are short words: their first and last eight bytes, mixed with the seed inline,
    // cost far less than a call to the general hash.
    if (n > 16) return platform::seeded_text_hash({p, n});
    std::uint64_t last = 0;
    if (n > 8) std::memcpy(&last, p + n - 8, 8);
    return platform::seeded_mix(load_head(p, n) ^ platform::seeded_mix(last ^ n));
}

std::span<const std::uint32_t> PieceMemo::find(const char* p, std::size_t n, std::uint64_t h) const noexcept {
    if (slots_.empty()) return {};
    const Entry& e = slots_[h >> slot_shift_];
    if (e.hash != h || e.key_length != n || std::memcmp(keys_.data() + e.key, p, n) != 0) return {};
    ++window_hits_;
    return {ids_.data() + e.ids, e.id_count};
}

void PieceMemo::put(const char* p, std::size_t n, std::uint64_t h, std::span<const std::uint32_t> ids) {
    if (slots_.empty() || keys_.size() + n > kArenaLimit || ids_.size() + ids.size() > kArenaLimit) {
        slots_.assign(std::size_t{1} << kFirstSlotBits, Entry{});
        slot_shift_ = 64 - kFirstSlotBits;
        live_ = 0;
        keys_.clear();
        ids_.clear();
    } else if (2 * live_ >= slots_.size() && slots_.size() < kMaxSlots) {
        grow();
    }
    Entry& slot = slots_[h >> slot_shift_];
    live_ += slot.key_length == 0;
    slot = Entry{h, std::uint32_t(keys_.size()), std::uint32_t(ids_.size()), std::uint16_t(n), std::uint16_t(ids.size())};
    keys_.append(p, n);
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    if (++window_puts_ == kWindow) {
        if (window_hits_ < kFewHits) paused_ = kPause;
        window_puts_ = window_hits_ = 0;
    }
}

void PieceMemo::grow() {
    std::vector<Entry> old(slots_.size() * 2);
    old.swap(slots_);
    --slot_shift_;
    // One more bit of the hash picks the slot, so entries of distinct slots stay apart; they keep their
    // arena offsets.
    for (const Entry& e : old)
        if (e.key_length != 0) slots_[e.hash >> slot_shift_] = e;
}

std::span<const std::uint32_t> Bpe::split_piece(const Tables& t, const char* p, std::size_t n, EncodeScratch& s) {
    MergeScratch& m = s.merge;
    m.tokens.clear();
    // Short pieces merge faster by rescanning than through the encoder's setup.
    const bool remembered = n < PieceMemo::kMaxPiece && s.memo.active();
    const std::uint64_t h = remembered ? PieceMemo::hash(p, n) : 0;
    if (remembered) {
        if (const auto known = s.memo.find(p, n, h); !known.empty()) return known;
    }
    // Short pieces merge faster by rescanning than through the linear encoder's setup.
    if (n < kLongPiece || !t.linear || !t.linear->encode(reinterpret_cast<const unsigned char*>(p), n, m))
        merge_ids(t.ranks, p, n, m);
    if (remembered) s.memo.put(p, n, h, m.tokens);
    return m.tokens;
}

std::size_t Bpe::count(std::string_view text) const {
    std::size_t k = 0;
    encode(text, [&](std::uint32_t) { ++k; });
    return k;
}

std::vector<std::uint64_t> Bpe::count_batch(const std::vector<std::string_view>& texts) const {
    return pool::parallel_map<std::uint64_t>(texts.size(), 1, [&](std::size_t i) { return count(texts[i]); });
}

}  // namespace ombrix::tokenizer
