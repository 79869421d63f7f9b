// Byte-pair encoder (see tokenizer_encoder.hpp): construction, the split of pieces that are not one
// token, and the counts.
#include "services/tokenizer_encoder.hpp"

#include <span>
#include <unordered_map>

#include "platform/pool.hpp"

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

void Bpe::split_piece(const Tables& t, const char* p, std::size_t n, MergeScratch& m) {
    m.tokens.clear();
    // Short pieces merge faster by rescanning than through the encoder's setup.
    if (t.linear && n >= kLongPiece && t.linear->encode(reinterpret_cast<const unsigned char*>(p), n, m)) return;
    merge_ids(t.ranks, p, n, m);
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
