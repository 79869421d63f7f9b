// The running replacement behind mask_secrets, without rendering the running result at every match.
//
// Model. The running result R is the text T in which some bytes are "changed": a changed byte shows mask
// characters (one, or more once a replacement has run over its mask characters with a multi-byte mask
// character) where T has its own byte. A replacement never does anything else, so R is T plus the set of changed
// bytes and their copy counts, and it is rendered once, at the end.
//
// A matched text M occurs in R in one of two ways:
//   Copies   occurrences of M in T that touch no changed byte. These are all the occurrences of an M without
//            the mask character. An index of T built once finds them: an automaton over the distinct matched
//            texts gives, at each end position, the longest text ending there; the texts that end there too are
//            its suffixes among the texts, so filed by the suffix tree of the texts, the copies of M are the end
//            positions filed under M's subtree, merged in order.
//   Fresh    occurrences across changed bytes, only for an M that holds the mask character: a changed byte lines
//            up with one of M's runs of mask characters. The runs of mask characters in R that hold changed
//            bytes are kept, keyed by the text around them, and M looks up the runs its own runs can line up
//            with by its own text around them; each candidate is compared byte for byte. An M with one run is
//            looked up by all of its text on each side it has (and the run's length when it has both), so
//            every candidate that is still filed under that key is an occurrence. Every run of an M with
//            several runs lines up with a run of R, whether that holds changed bytes or is one of T's own, so
//            T's own runs are kept too (under the keys such texts ask for) and M looks up only its run whose
//            key has the fewest filings. A later replacement of the same M may look instead at the runs filed
//            since its last one.
//
// Work. A replacement takes its occurrences left to right. A copy that touches a changed byte is skipped with
// every copy up to the first stretch of unchanged bytes long enough to hold M (a tree over the changed bytes
// finds that stretch in O(log n)), so a text whose copies are chopped up costs one look per chopped stretch,
// not one per copy. Copies overlapping a taken occurrence are jumped over; when M has a later replacement, the
// ones the masking leaves intact are kept for it, and that later replacement starts from them instead of from
// the index (masking never makes a copy intact again). A replacement that would change no byte is the identity
// and is dropped, so with a one-byte mask character every taken occurrence changes a byte and at most n are
// taken; with a longer one every taken occurrence lengthens the result.
#include "services/secret_masking.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/aho_corasick.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/unicode.hpp"

namespace ombrix::secrets {

std::pair<std::size_t, std::size_t> hidden_range(std::string_view m, std::uint64_t visible) {
    const std::size_t len = m.size();
    if (len == 0 || visible > (len - 1) / 2) return {0, len};
    auto cont = [&](std::size_t i) { return unicode::is_continuation(static_cast<unsigned char>(m[i])); };
    std::size_t a = static_cast<std::size_t>(visible);
    std::size_t b = len - static_cast<std::size_t>(visible);
    while (a > 0 && cont(a)) --a;
    while (b < len && cont(b)) ++b;
    return {a, b};
}

namespace {

namespace ac = aho_corasick;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Results longer than this cannot be allocated anyway; sums stay far from overflowing below it.
constexpr std::uint64_t kMaxResult = std::uint64_t{1} << 62;

const char* find_bytes(std::string_view hay, std::size_t from, std::string_view needle) {
    if (from > hay.size()) return nullptr;
    return static_cast<const char*>(::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size()));
}

std::string masked_form(std::string_view m, std::string_view mask_char, std::uint64_t visible) {
    const auto [a, b] = hidden_range(m, visible);
    std::string out(m.substr(0, a));
    for (std::size_t i = a; i < b; ++i) out += mask_char;
    out += m.substr(b);
    return out;
}

// Replacement as written, one search of the whole result per match: for the match sets the model does not
// take (see Masker::accepts).
std::string replace_literally(std::string_view text, std::span<const MatchedSpan> matches, std::string_view mask_char,
                              std::uint64_t visible) {
    std::string result(text);
    for (const MatchedSpan& span : matches) {
        const std::string_view m = text.substr(span.start, span.end - span.start);
        if (m.empty()) continue;
        const std::string with = masked_form(m, mask_char, visible);
        std::string out;
        std::size_t from = 0;
        bool any = false;
        while (const char* hit = find_bytes(result, from, m)) {
            const std::size_t at = static_cast<std::size_t>(hit - result.data());
            out.append(result, from, at - from);
            out += with;
            from = at + m.size();
            any = true;
        }
        if (!any) continue;
        out.append(result, from, std::string::npos);
        result = std::move(out);
    }
    return result;
}

// Polynomial hashes modulo 2^61-1 with a per-process random base: of a string, or of any window of a text up
// to `longest` bytes through its prefix hashes (the powers of the base are kept only that far).
class Hashes {
public:
    Hashes() = default;
    Hashes(std::string_view text, std::size_t longest)
        : h_(std::make_unique_for_overwrite<std::uint64_t[]>(text.size() + 1)),
          longest_(std::min(longest, text.size())) {
        const std::uint64_t b = base();
        h_[0] = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            h_[i + 1] = add(mul(h_[i], b), static_cast<unsigned char>(text[i]) + 1u);
        p_.resize(longest_ + 1);
        p_[0] = 1;
        for (std::size_t i = 0; i < longest_; ++i) p_[i + 1] = mul(p_[i], b);
    }
    std::size_t longest() const noexcept { return longest_; }
    // to - from <= longest()
    std::uint64_t window(std::size_t from, std::size_t to) const { return sub(h_[to], mul(h_[from], p_[to - from])); }
    static std::uint64_t of(std::string_view s) {
        std::uint64_t h = 0;
        for (unsigned char c : s) h = add(mul(h, base()), c + 1u);
        return h;
    }

private:
    static constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
    static std::uint64_t base() {
        static const std::uint64_t b = 256 + platform::seeded_mix(0x6D61736B) % (kMod - 512);
        return b;
    }
    static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        const std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
        return r >= kMod ? r - kMod : r;
    }
    static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t r = a + b;
        return r >= kMod ? r - kMod : r;
    }
    static std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kMod - b; }
    std::unique_ptr<std::uint64_t[]> h_;
    std::vector<std::uint64_t> p_;
    std::size_t longest_ = 0;
};

// The changed bytes: a bit per byte, and over the 64-bit words a tree that keeps, per node, the unchanged run
// at its start, at its end and the longest inside. Positions past the end count as changed, so that no
// window runs off the text.
class ChangedSet {
public:
    explicit ChangedSet(std::size_t n) : n_(n), words_((n + 63) / 64) {
        leaves_ = std::bit_ceil(std::max<std::size_t>(words_, 1));
        levels_ = static_cast<unsigned>(std::countr_zero(leaves_));
        bits_.assign(words_, 0);
        if (n % 64) bits_.back() = ~std::uint64_t{0} << (n % 64);
        tree_.assign(2 * leaves_, Node{});
        for (std::size_t w = 0; w < words_; ++w) tree_[leaves_ + w] = leaf(bits_[w]);
        for (std::size_t i = leaves_ - 1; i >= 1; --i) pull(i);
    }

    bool test(std::size_t p) const noexcept { return bits_[p >> 6] >> (p & 63) & 1; }
    std::uint64_t word(std::size_t w) const noexcept { return bits_[w]; }
    std::size_t words() const noexcept { return words_; }

    // The first changed position at or after `from`, or n.
    std::size_t next(std::size_t from) const noexcept {
        if (from >= n_) return n_;
        const std::size_t w = from >> 6;
        if (const std::uint64_t x = bits_[w] & (~std::uint64_t{0} << (from & 63)))
            return std::min(n_, (w << 6) + static_cast<std::size_t>(std::countr_zero(x)));
        std::size_t i = leaves_ + w;
        for (;;) {
            if (i == 1) return n_;
            if ((i & 1) == 0 && any_changed(i + 1)) break;
            i >>= 1;
        }
        for (++i; i < leaves_;) i = any_changed(2 * i) ? 2 * i : 2 * i + 1;
        const std::size_t w2 = i - leaves_;
        if (w2 >= words_) return n_;
        return std::min(n_, (w2 << 6) + static_cast<std::size_t>(std::countr_zero(bits_[w2])));
    }

    // The last changed position before `before`, or kNone.
    std::size_t previous(std::size_t before) const noexcept {
        if (before == 0) return kNone;
        const std::size_t p = std::min(before, n_) - 1;
        const std::size_t w = p >> 6;
        if (const std::uint64_t x = bits_[w] & (~std::uint64_t{0} >> (63 - (p & 63))))
            return (w << 6) + 63 - static_cast<std::size_t>(std::countl_zero(x));
        std::size_t i = leaves_ + w;
        for (;;) {
            if (i == 1) return kNone;
            if ((i & 1) == 1 && any_changed(i - 1)) break;
            i >>= 1;
        }
        for (--i; i < leaves_;) i = any_changed(2 * i + 1) ? 2 * i + 1 : 2 * i;
        const std::size_t w2 = i - leaves_;
        return (w2 << 6) + 63 - static_cast<std::size_t>(std::countl_zero(bits_[w2]));
    }

    bool any(std::size_t from, std::size_t to) const noexcept { return next(from) < to; }

    // min(next(from), limit) and max(previous(before) + 1, floor) (0 for none): when the bound is a few words
    // away, as the neighbouring run of mask characters usually is, the words up to it answer without the tree.
    std::size_t next_below(std::size_t from, std::size_t limit) const noexcept {
        if (from >= limit) return limit;
        std::size_t w = from >> 6;
        const std::size_t last = (limit - 1) >> 6;
        if (last - w >= kNearWords) return std::min(limit, next(from));
        for (std::uint64_t x = bits_[w] & (~std::uint64_t{0} << (from & 63));; x = bits_[++w]) {
            if (x) return std::min(limit, (w << 6) + static_cast<std::size_t>(std::countr_zero(x)));
            if (w == last) return limit;
        }
    }
    std::size_t after_previous_above(std::size_t before, std::size_t floor) const noexcept {
        if (before <= floor) return floor;
        std::size_t w = (before - 1) >> 6;
        const std::size_t first = floor >> 6;
        if (w - first >= kNearWords) {
            const std::size_t p = previous(before);
            return p == kNone ? floor : std::max(floor, p + 1);
        }
        for (std::uint64_t x = bits_[w] & (~std::uint64_t{0} >> (63 - ((before - 1) & 63)));; x = bits_[--w]) {
            if (x) return std::max(floor, (w << 6) + 64 - static_cast<std::size_t>(std::countl_zero(x)));
            if (w == first) return floor;
        }
    }

    // The first s >= from with [s, s + len) unchanged, or kNone.
    std::size_t first_window(std::size_t from, std::size_t len) const noexcept {
        if (len == 0) return from <= n_ ? from : kNone;
        if (from >= n_) return kNone;
        std::size_t carry = 0;
        return find(1, 0, from, len, carry);
    }

    // Marks the positions of [from, to) not set in `keep` (a bitmap of the same layout, or null); calls
    // on_word(w, count) for every word that gained count changed positions, and returns the last position
    // marked, or kNone.
    template <class OnWord>
    std::size_t mark(std::size_t from, std::size_t to, const std::vector<std::uint64_t>* keep, OnWord&& on_word) {
        if (from >= to) return kNone;
        std::size_t last = kNone;
        const std::size_t w0 = from >> 6, w1 = (to - 1) >> 6;
        for (std::size_t w = w0; w <= w1; ++w) {
            std::uint64_t m = ~std::uint64_t{0};
            if (w == w0) m &= ~std::uint64_t{0} << (from & 63);
            if (w == w1 && (to & 63)) m &= ~std::uint64_t{0} >> (64 - (to & 63));
            if (keep) m &= ~(*keep)[w];
            m &= ~bits_[w];
            if (!m) continue;
            bits_[w] |= m;
            tree_[leaves_ + w] = leaf(bits_[w]);
            on_word(w, static_cast<unsigned>(std::popcount(m)));
            last = (w << 6) + 63 - static_cast<std::size_t>(std::countl_zero(m));
        }
        if (last != kNone)
            for (std::size_t lo = (leaves_ + w0) >> 1, hi = (leaves_ + w1) >> 1; lo >= 1; lo >>= 1, hi >>= 1)
                for (std::size_t i = lo; i <= hi; ++i) pull(i);
        return last;
    }

private:
    static constexpr std::size_t kNearWords = 4;

    struct Node {
        std::size_t pre = 0, suf = 0, best = 0;  // unchanged runs: at the start, at the end, longest
    };

    std::size_t length(std::size_t i) const noexcept {
        return std::size_t{64} << (levels_ - (static_cast<unsigned>(std::bit_width(i)) - 1));
    }
    bool any_changed(std::size_t i) const noexcept { return tree_[i].pre < length(i); }

    static Node leaf(std::uint64_t w) noexcept {
        Node n;
        n.pre = static_cast<std::size_t>(std::countr_zero(w));
        n.suf = static_cast<std::size_t>(std::countl_zero(w));
        std::size_t at = 0;
        while (at < 64) {
            const std::uint64_t rest = w >> at;
            const std::size_t zeros = rest ? static_cast<std::size_t>(std::countr_zero(rest)) : 64 - at;
            n.best = std::max(n.best, zeros);
            at += zeros;
            if (at >= 64) break;
            at += static_cast<std::size_t>(std::countr_one(w >> at));
        }
        return n;
    }

    void pull(std::size_t i) noexcept {
        const Node& l = tree_[2 * i];
        const Node& r = tree_[2 * i + 1];
        const std::size_t half = length(2 * i);
        Node& n = tree_[i];
        n.pre = l.pre == half ? half + r.pre : l.pre;
        n.suf = r.suf == half ? half + l.suf : r.suf;
        n.best = std::max({l.best, r.best, l.suf + r.pre});
    }

    // Node i covers positions [lo, lo + length(i)); carry is the unchanged run, starting at or after `from`,
    // that ends at lo. Depth is the tree's height.
    std::size_t find(std::size_t i, std::size_t lo, std::size_t from, std::size_t len, std::size_t& carry) const noexcept {
        const std::size_t size = length(i);
        if (lo + size <= from) return kNone;
        if (lo >= from) {
            const Node& node = tree_[i];
            if (carry + node.pre >= len) return lo - carry;
            if (node.best < len) {
                carry = node.pre == size ? carry + size : node.suf;
                return kNone;
            }
        }
        if (i >= leaves_) {
            const std::size_t w = i - leaves_;
            std::uint64_t bits = w < words_ ? bits_[w] : ~std::uint64_t{0};
            if (from > lo) bits |= ~std::uint64_t{0} >> (64 - (from - lo));  // before `from`: not part of a window
            std::size_t at = 0;
            while (at < 64) {
                const std::uint64_t rest = bits >> at;
                const std::size_t zeros = rest ? static_cast<std::size_t>(std::countr_zero(rest)) : 64 - at;
                if (zeros && carry + zeros >= len) return lo + at - carry;
                carry += zeros;
                at += zeros;
                if (at >= 64) break;
                carry = 0;
                at += static_cast<std::size_t>(std::countr_one(bits >> at));
            }
            return kNone;
        }
        const std::size_t found = find(2 * i, lo, from, len, carry);
        return found != kNone ? found : find(2 * i + 1, lo + size / 2, from, len, carry);
    }

    std::size_t n_, words_, leaves_ = 1;
    unsigned levels_ = 0;
    std::vector<std::uint64_t> bits_;
    std::vector<Node> tree_;
};

// The mask character's own occurrences in T, as maximal runs of whole characters: they show as mask characters
// in R without being changed. The lookups by position answer from a bit per byte inside a run, a bit per byte
// where one starts and the count of runs starting before each 64-byte word (built by index(), before any of
// them): a bit test and a population count, where a binary search over the runs would miss the cache at
// every step.
class MaskRuns {
public:
    MaskRuns(std::string_view text, std::string_view c) : n_(text.size()) {
        for (std::size_t from = 0; const char* hit = find_bytes(text, from, c);) {
            const std::size_t at = static_cast<std::size_t>(hit - text.data());
            if (!runs_.empty() && runs_.back().second == at)
                runs_.back().second = at + c.size();
            else
                runs_.emplace_back(at, at + c.size());
            from = at + c.size();
        }
    }
    bool empty() const noexcept { return runs_.empty(); }
    const std::vector<std::pair<std::size_t, std::size_t>>& all() const noexcept { return runs_; }

    // One bit per byte of T set where a run lies (the layout of ChangedSet's words).
    const std::vector<std::uint64_t>& inside() {
        if (inside_.empty()) {
            inside_.assign((n_ + 63) / 64, 0);
            for (const auto& [lo, hi] : runs_)
                for (std::size_t p = lo; p < hi; ++p) inside_[p >> 6] |= std::uint64_t{1} << (p & 63);
        }
        return inside_;
    }
    void index() {
        if (!rank_.empty()) return;
        inside();
        const std::size_t words = (n_ + 63) / 64;
        starts_.assign(words, 0);
        for (const auto& [lo, hi] : runs_) starts_[lo >> 6] |= std::uint64_t{1} << (lo & 63);
        rank_.assign(words + 1, 0);
        for (std::size_t w = 0; w < words; ++w)
            rank_[w + 1] = rank_[w] + static_cast<std::size_t>(std::popcount(starts_[w]));
    }

    // The index of the run holding byte p, or kNone.
    std::size_t index_at(std::size_t p) const noexcept {
        if (p >= n_ || !(inside_[p >> 6] >> (p & 63) & 1)) return kNone;
        return starts_before(p + 1) - 1;
    }
    // The run holding byte p, or nullopt.
    std::optional<std::pair<std::size_t, std::size_t>> at(std::size_t p) const noexcept {
        const std::size_t i = index_at(p);
        if (i == kNone) return std::nullopt;
        return runs_[i];
    }
    // The last byte of a run before `before`, or kNone.
    std::size_t last_before(std::size_t before) const noexcept {
        const std::size_t k = starts_before(before);
        if (k == 0) return kNone;
        return std::min(runs_[k - 1].second, before) - 1;
    }
    // The first byte of a run at or after `from`, or `none`.
    std::size_t first_from(std::size_t from, std::size_t none) const noexcept {
        if (from < n_ && inside_[from >> 6] >> (from & 63) & 1) return from;
        const std::size_t k = starts_before(from);
        return k == runs_.size() ? none : runs_[k].first;
    }

private:
    // The number of runs that start before byte q (q <= n).
    std::size_t starts_before(std::size_t q) const noexcept {
        const std::size_t w = q >> 6;
        std::size_t r = rank_[w];
        if (q & 63) r += static_cast<std::size_t>(std::popcount(starts_[w] & ((std::uint64_t{1} << (q & 63)) - 1)));
        return r;
    }

    std::size_t n_;
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
    std::vector<std::uint64_t> inside_, starts_;
    std::vector<std::size_t> rank_;
};

// Where the bytes of T land in R when the mask character is longer than one byte: an unchanged byte keeps one
// byte, a changed byte shows `copies` mask characters (one, plus those added by replacements that ran over
// them). The width of each 64-byte word of T is kept in a Fenwick tree; with a one-byte mask character R and
// T coincide and every answer is the identity.
class Widths {
public:
    Widths(const ChangedSet& changed, std::size_t n, std::string_view c)
        : changed_(changed), n_(n), c_(c.size()), words_((n + 63) / 64) {
        if (c_ == 1) return;
        tree_.assign(words_ + 1, 0);
        for (std::size_t w = 0; w < words_; ++w) tree_[w + 1] = std::min<std::size_t>(64, n - (w << 6));
        for (std::size_t i = 1; i <= words_; ++i)
            if (const std::size_t j = i + (i & (~i + 1)); j <= words_) tree_[j] += tree_[i];
        has_extra_.assign(words_, 0);
    }

    // The offset in R of the first byte that T's byte t shows (t <= n).
    std::uint64_t offset(std::size_t t) const {
        if (c_ == 1) return t;
        const std::size_t w = t >> 6;
        return prefix(w) + within_word(w, t);
    }
    // The byte of T whose bytes in R hold offset r, and r's place among them ({n, ...} past the end).
    std::pair<std::size_t, std::uint64_t> locate(std::uint64_t r) const {
        if (c_ == 1) return {static_cast<std::size_t>(std::min<std::uint64_t>(r, n_)), r > n_ ? r - n_ : 0};
        std::size_t w = 0;
        std::uint64_t acc = 0;
        for (std::size_t step = std::bit_floor(std::max<std::size_t>(words_, 1)); step; step >>= 1)
            if (w + step <= words_ && acc + tree_[w + step] <= r) acc += tree_[w += step];
        for (std::size_t t = w << 6; t < n_; ++t) {
            const std::uint64_t width = this->width(t);
            if (acc + width > r) return {t, r - acc};
            acc += width;
        }
        return {n_, r - acc};
    }
    // The first byte of T that starts at or after offset r of R.
    std::size_t first_from(std::uint64_t r) const {
        const auto [t, into] = locate(r);
        return into == 0 ? t : t + 1;
    }
    std::uint64_t width(std::size_t t) const { return changed_.test(t) ? c_ * copies(t) : 1; }
    std::uint64_t copies(std::size_t t) const {
        return has_extra_.empty() || !(has_extra_[t >> 6] >> (t & 63) & 1) ? 1 : 1 + extra_.at(t);
    }
    std::uint64_t total() const { return c_ == 1 ? n_ : prefix(words_); }

    void changed(std::size_t w, unsigned count) {
        if (c_ > 1) add(w, std::uint64_t{count} * (c_ - 1));
    }
    // Each of k mask characters that t shows becomes c_ of them.
    void multiply(std::size_t t, std::uint64_t k) {
        if (c_ == 1 || k == 0) return;
        if (k > kMaxResult / c_) throw std::bad_alloc();
        add(t >> 6, k * (c_ - 1) * c_);
        extra_[t] += k * (c_ - 1);
        has_extra_[t >> 6] |= std::uint64_t{1} << (t & 63);
    }

private:
    std::uint64_t prefix(std::size_t w) const {
        std::uint64_t s = 0;
        for (std::size_t i = w; i > 0; i &= i - 1) s += tree_[i];
        return s;
    }
    void add(std::size_t w, std::uint64_t delta) {
        if (total_extra_ + delta > kMaxResult) throw std::bad_alloc();
        total_extra_ += delta;
        for (std::size_t i = w + 1; i <= words_; i += i & (~i + 1)) tree_[i] += delta;
    }
    std::uint64_t within_word(std::size_t w, std::size_t t) const {
        const std::size_t base = w << 6, k = t - base;
        if (k == 0) return 0;
        const std::uint64_t below = k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
        std::uint64_t r = k + static_cast<std::uint64_t>(std::popcount(changed_.word(w) & below)) * (c_ - 1);
        for (std::uint64_t extra = has_extra_[w] & below; extra; extra &= extra - 1)
            r += c_ * extra_.at(base + static_cast<std::size_t>(std::countr_zero(extra)));
        return r;
    }

    const ChangedSet& changed_;
    std::size_t n_, c_, words_;
    std::uint64_t total_extra_ = 0;
    std::vector<std::uint64_t> tree_;       // Fenwick tree of word widths in R
    std::vector<std::uint64_t> has_extra_;  // bit per byte: copies beyond the first
    std::unordered_map<std::size_t, std::uint64_t> extra_;
};

// Every copy in T of every distinct matched text. At each end position the longest text ending there is filed
// under that text's place in the preorder of the suffix tree of the texts (a text's parent: the longest text
// that is a proper suffix of it). The texts that end at a position are the filed one and its ancestors, so the
// copies of a text are the positions filed under its subtree: a range of slots, each slot in increasing order.
class CopyIndex {
public:
    static std::optional<CopyIndex> build(std::string_view text, std::span<const std::string_view> texts) {
        auto built = ac::Automaton::build(texts, {ac::MatchKind::Standard, false, true});
        if (!built) return std::nullopt;
        const ac::Automaton& a = built.value();
        const std::uint32_t d = static_cast<std::uint32_t>(texts.size());
        CopyIndex index;
        // The suffix tree: children in counting order, preorder by an explicit stack.
        std::vector<std::uint32_t> parent(d), child_begin(d + 2, 0), children(d);
        for (std::uint32_t i = 0; i < d; ++i) {
            parent[i] = a.suffix_pattern(i).value_or(d);
            ++child_begin[parent[i] + 1];
        }
        for (std::uint32_t i = 0; i <= d; ++i) child_begin[i + 1] += child_begin[i];
        {
            std::vector<std::uint32_t> fill(child_begin.begin(), child_begin.end() - 1);
            for (std::uint32_t i = 0; i < d; ++i) children[fill[parent[i]]++] = i;
        }
        index.first_.assign(d, 0);
        index.size_.assign(d, 1);
        std::vector<std::uint32_t> order, stack(children.begin() + child_begin[d], children.begin() + child_begin[d + 1]);
        order.reserve(d);
        while (!stack.empty()) {
            const std::uint32_t u = stack.back();
            stack.pop_back();
            index.first_[u] = static_cast<std::uint32_t>(order.size());
            order.push_back(u);
            stack.insert(stack.end(), children.begin() + child_begin[u], children.begin() + child_begin[u + 1]);
        }
        for (std::size_t k = order.size(); k-- > 0;)
            if (parent[order[k]] != d) index.size_[parent[order[k]]] += index.size_[order[k]];
        // Slots: the end positions filed under each text, in the preorder of the texts.
        std::vector<std::pair<std::size_t, std::uint32_t>> hits;
        a.for_each_longest_ending(text, [&](std::size_t end, std::uint32_t id) { hits.emplace_back(end, id); });
        index.slot_begin_.assign(d + 1, 0);
        for (const auto& [end, id] : hits) ++index.slot_begin_[index.first_[id] + 1];
        for (std::uint32_t i = 0; i < d; ++i) index.slot_begin_[i + 1] += index.slot_begin_[i];
        index.ends_.resize(hits.size());
        {
            std::vector<std::size_t> fill(index.slot_begin_.begin(), index.slot_begin_.end() - 1);
            for (const auto& [end, id] : hits) index.ends_[fill[index.first_[id]]++] = end;
        }
        return index;
    }

    std::uint32_t slots_begin(std::uint32_t id) const noexcept { return first_[id]; }
    std::uint32_t slots_end(std::uint32_t id) const noexcept { return first_[id] + size_[id]; }
    std::size_t slot_begin(std::uint32_t slot) const noexcept { return slot_begin_[slot]; }
    std::size_t slot_end(std::uint32_t slot) const noexcept { return slot_begin_[slot + 1]; }
    const std::size_t* ends() const noexcept { return ends_.data(); }

private:
    std::vector<std::uint32_t> first_, size_;  // per text: its preorder slot and its subtree's size
    std::vector<std::size_t> slot_begin_;      // per slot, where its end positions start in ends_
    std::vector<std::size_t> ends_;
};

// The copies in T of one text, by increasing start, at or after a floor that only rises: merged from the
// index's slots (a heap of slot cursors, each moved up to the floor by binary search when it surfaces), or
// taken from a list.
class CopyStream {
    struct Cursor {
        std::size_t at, end;
    };
    struct Later {
        const std::size_t* ends;
        bool operator()(const Cursor& x, const Cursor& y) const noexcept { return ends[x.at] > ends[y.at]; }
    };
    Later later() const noexcept { return {ends_}; }

public:
    CopyStream(const CopyIndex& index, std::uint32_t id, std::size_t len) : ends_(index.ends()), len_(len) {
        for (std::uint32_t s = index.slots_begin(id); s < index.slots_end(id); ++s)
            if (index.slot_begin(s) < index.slot_end(s)) heap_.push_back({index.slot_begin(s), index.slot_end(s)});
        std::make_heap(heap_.begin(), heap_.end(), later());
    }
    CopyStream(std::vector<std::size_t> starts, std::size_t len) : len_(len), list_(std::move(starts)), from_list_(true) {}

    // The start of the next copy, or kNone.
    std::size_t peek() {
        if (from_list_) {
            while (at_ < list_.size() && list_[at_] < floor_) ++at_;
            return at_ < list_.size() ? list_[at_] : kNone;
        }
        const std::size_t floor_end = floor_ + len_;
        while (!heap_.empty()) {
            const std::size_t end = ends_[heap_.front().at];
            if (end >= floor_end) return end - len_;
            std::pop_heap(heap_.begin(), heap_.end(), later());
            Cursor& c = heap_.back();
            c.at = static_cast<std::size_t>(std::lower_bound(ends_ + c.at, ends_ + c.end, floor_end) - ends_);
            if (c.at < c.end)
                std::push_heap(heap_.begin(), heap_.end(), later());
            else
                heap_.pop_back();
        }
        return kNone;
    }
    // Drops the copy peek() returned.
    void pop() {
        if (from_list_) {
            ++at_;
            return;
        }
        std::pop_heap(heap_.begin(), heap_.end(), later());
        if (++heap_.back().at < heap_.back().end)
            std::push_heap(heap_.begin(), heap_.end(), later());
        else
            heap_.pop_back();
    }
    void skip_to(std::size_t start) { floor_ = std::max(floor_, start); }

private:

    const std::size_t* ends_ = nullptr;
    std::size_t len_, floor_ = 0;
    std::vector<Cursor> heap_;
    std::vector<std::size_t> list_;
    std::size_t at_ = 0;
    bool from_list_ = false;
};

// A matched text that holds the mask character, cut into its runs of mask characters.
struct MaskedLayout {
    struct Run {
        std::size_t offset, bytes;  // in the text
        std::uint64_t count;        // mask characters
        bool leading, trailing;     // the text starts, or ends, with it: R's run may be longer there
    };
    std::vector<Run> runs;
};

class Masker {
public:
    Masker(std::string_view text, std::string_view mask_char, std::uint64_t visible)
        : t_(text), c_(mask_char), visible_(visible), changed_(text.size()), mask_runs_(text, mask_char),
          widths_(changed_, text.size(), mask_char) {}

    // False when the model does not take this match set; the caller then replaces literally. That happens only
    // for a matched text made of nothing but mask characters with a multi-byte mask character (no entry of the
    // table matches such a text) or for texts too large for the automaton.
    bool run(std::span<const MatchedSpan> matches) {
        std::unordered_map<std::string_view, std::uint32_t> id_of;
        std::vector<std::uint32_t> steps;
        for (const MatchedSpan& span : matches) {
            const std::string_view m = t_.substr(span.start, span.end - span.start);
            if (m.empty()) continue;  // replacing "" by "" changes nothing
            auto [it, fresh] = id_of.try_emplace(m, static_cast<std::uint32_t>(texts_.size()));
            if (fresh) {
                texts_.push_back(m);
                info_.push_back(describe(m));
                if (info_.back().unsupported) return false;
            }
            ++info_[it->second].steps_left;
            steps.push_back(it->second);
        }
        if (steps.empty()) return true;
        std::optional<CopyIndex> index = CopyIndex::build(t_, texts_);
        if (!index) return false;
        index_ = &*index;
        for (const Info& info : info_)
            if (info.layout && !info.identity) runs_wanted_for_ += info.steps_left;
        track_runs_ = runs_wanted_for_ > 0;
        if (track_runs_) collect_side_lengths();
        if (track_runs_) {
            std::size_t longest = 0;
            for (const std::string_view m : texts_) longest = std::max(longest, m.size());
            hashes_ = Hashes(t_, longest);
        }
        if (track_runs_ && c_.size() == 1) live_ = std::string(t_);
        if (track_own_) {
            own_next_.resize(mask_runs_.all().size() + 1);
            for (std::size_t i = 0; i < own_next_.size(); ++i) own_next_[i] = i;
        }
        if (track_runs_) mask_runs_.index();
        if (c_.size() == 1 && !mask_runs_.empty()) keep_ = &mask_runs_.inside();
        for (std::uint32_t id : steps) replace(id);
        index_ = nullptr;
        return true;
    }

    std::string render() const {
        const std::size_t n = t_.size();
        if (c_.size() == 1) {
            std::string out(t_);
            for (std::size_t w = 0; w < changed_.words(); ++w)
                for (std::uint64_t bits = changed_.word(w); bits; bits &= bits - 1) {
                    const std::size_t p = (w << 6) + static_cast<std::size_t>(std::countr_zero(bits));
                    if (p < n) out[p] = c_[0];
                }
            return out;
        }
        std::string out;
        out.reserve(static_cast<std::size_t>(widths_.total()));
        for (std::size_t t = 0; t < n;) {
            const std::size_t c = changed_.next(t);
            out.append(t_, t, c - t);
            if (c == n) break;
            for (std::uint64_t k = widths_.copies(c); k > 0; --k) out += c_;
            t = c + 1;
        }
        return out;
    }

private:
    // A run of R is filed under keys made of the text on either side of it (up to the next mask character of
    // R), and a matched text looks a run of its own up by the key its own text around that run gives:
    //   LeftEnd, RightStart    the last or first l bytes: for a text that ends or starts with its only run,
    //                          for each length l such texts ask for;
    //   Around                 the last l and first r bytes and the run's count of mask characters: for a text
    //                          with one run inside it, for each (l, r) such texts ask for;
    //   Both, EndWhole,        for a text with several runs, one kind per run: the whole text on a side
    //   WholeStart             where the text has another run, its last or first l bytes on a side where it
    //                          ends in text, and the count;
    //   LeftWhole, RightWhole  for a text with several runs that ends or starts with one: the whole text on
    //                          the side towards its other runs (R's run may be longer on the outer side).
    // Such a text meets only the runs it lines up with, so runs alike near their edges but unlike further out
    // are filed apart from it.
    enum class Side : unsigned char { LeftWhole, RightWhole, LeftEnd, RightStart, Around, Both, EndWhole, WholeStart };
    struct KeyShape {
        Side side;
        std::size_t left = 0, right = 0;  // LeftEnd, RightStart, Around, EndWhole, WholeStart: bytes taken
    };
    template <class... V>
    static std::uint64_t key(Side side, V... parts) {
        std::uint64_t h = platform::seeded_mix(static_cast<std::uint64_t>(side) + 1);
        ((h = platform::seeded_mix(h ^ static_cast<std::uint64_t>(parts))), ...);
        return h;
    }

    struct Info {
        std::size_t hide_from = 0, hide_to = 0;
        std::size_t last_change = 0;  // in the text: the last byte a replacement of a copy changes
        bool identity = false;        // its masked form is itself: replacing changes nothing
        bool unsupported = false;
        std::optional<MaskedLayout> layout;  // when it holds the mask character
        std::uint32_t steps_left = 0;
        bool started = false;
        std::vector<std::size_t> survivors;  // copies left intact by its last replacement, for the next one
        // Fresh occurrences: the filings its last replacement looked at (those up to this number), and the
        // occurrences it found then, as {byte of T, place among that byte's bytes in R}, for the next one.
        std::uint64_t looked_up_to = 0;
        std::vector<std::pair<std::size_t, std::uint64_t>> fresh_found;
    };

    struct Taken {
        bool copy;
        std::size_t at;        // copy: its start in T; fresh: the byte of T where its hidden part starts
        std::uint64_t into;    // fresh: the hidden part's start among that byte's bytes in R
    };

    Info describe(std::string_view m) const {
        Info info;
        std::tie(info.hide_from, info.hide_to) = hidden_range(m, visible_);
        std::size_t end = info.hide_to;
        if (c_.size() == 1)  // bytes that are the mask character already show it
            while (end > info.hide_from && m[end - 1] == c_[0]) --end;
        info.identity = end == info.hide_from;
        info.last_change = end - 1;
        if (!find_bytes(m, 0, c_)) return info;
        MaskedLayout layout;
        for (std::size_t from = 0; const char* hit = find_bytes(m, from, c_);) {
            const std::size_t at = static_cast<std::size_t>(hit - m.data());
            if (!layout.runs.empty() && layout.runs.back().offset + layout.runs.back().bytes == at) {
                layout.runs.back().bytes += c_.size();
                ++layout.runs.back().count;
            } else {
                layout.runs.push_back({at, c_.size(), 1, at == 0, false});
            }
            from = at + c_.size();
        }
        MaskedLayout::Run& last = layout.runs.back();
        last.trailing = last.offset + last.bytes == m.size();
        info.unsupported = last.leading && last.trailing && !info.identity;
        info.layout = std::move(layout);
        return info;
    }

    void collect_side_lengths() {
        for (std::size_t id = 0; id < texts_.size(); ++id) {
            const Info& info = info_[id];
            if (!info.layout || info.identity) continue;
            if (info.layout->runs.size() > 1) {
                collect_multi_run_lengths(texts_[id], *info.layout);
                continue;
            }
            const MaskedLayout::Run& run = info.layout->runs.front();
            const std::size_t left = run.offset, right = texts_[id].size() - run.offset - run.bytes;
            if (left == 0)
                right_lengths_.push_back(right);
            else if (right == 0)
                left_lengths_.push_back(left);
            else
                around_lengths_.emplace_back(left, right);
        }
        auto sort_unique = [](auto& v) {
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        };
        sort_unique(left_lengths_);
        sort_unique(right_lengths_);
        sort_unique(around_lengths_);
        sort_unique(whole_left_lengths_);
        sort_unique(whole_right_lengths_);
        sort_unique(whole_both_lengths_);
        sort_unique(end_whole_lengths_);
        sort_unique(whole_start_lengths_);
        auto ask = [&](std::size_t length, unsigned side) {
            if (length >= whole_asked_.size()) whole_asked_.resize(length + 1, 0);
            whole_asked_[length] |= side;
        };
        for (const std::size_t l : whole_left_lengths_) ask(l, kAskedLeft);
        for (const std::size_t r : whole_right_lengths_) ask(r, kAskedRight);
        for (const auto& [l, r] : whole_both_lengths_) ask(l, kAskedLeft), ask(r, kAskedRight);
        for (const auto& [r, l] : end_whole_lengths_) ask(r, kAskedRight);
        for (const auto& [l, r] : whole_start_lengths_) ask(l, kAskedLeft);
        // About sixteen bits per whole side asked for: a side that no text asks for passes one time in sixteen.
        const std::size_t bits = std::bit_ceil(std::max<std::size_t>(64, 16 * whole_sides_.size()));
        side_filter_.assign(bits / 64, 0);
        side_filter_shift_ = 64 - static_cast<unsigned>(std::countr_zero(bits));
        for (const std::uint64_t print : whole_sides_) {
            const std::uint64_t bit = print >> side_filter_shift_;
            side_filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
        decltype(whole_sides_)().swap(whole_sides_);
    }

    // A whole side of text around a run, as the filter of whole sides asked for sees it: which side, its length
    // and its hash.
    static std::uint64_t side_print(unsigned side, std::size_t length, std::uint64_t hash) {
        return platform::seeded_mix(hash ^ (static_cast<std::uint64_t>(length) << 2 | side) * 0x9E3779B97F4A7C15ULL);
    }
    // False when no text with several runs asks for this whole side; true for every side some text asks for
    // (and for a few others).
    bool side_may_be_asked(unsigned side, std::size_t from, std::size_t to) const {
        const std::uint64_t bit = side_print(side, to - from, hashes_.window(from, to)) >> side_filter_shift_;
        return side_filter_[bit >> 6] >> (bit & 63) & 1;
    }

    // A text with several runs asks, for each of its runs, for the key that its own text on both sides of that
    // run gives; runs of R are filed under those kinds only for the side lengths and keys such texts ask for.
    void collect_multi_run_lengths(std::string_view m, const MaskedLayout& layout) {
        track_own_ = true;
        multi_reach_ = std::max(multi_reach_, m.size());
        const std::size_t last = layout.runs.size() - 1;
        for (std::size_t i = 0; i <= last; ++i) {
            const RunSides s = sides(m, layout, i);
            const KeyShape shape = multi_run_shape(layout, i, s);
            multi_run_keys_.insert(wanted_key(shape, s.left, s.right, layout.runs[i].count));
            auto whole = [&](unsigned side, std::string_view text) {
                whole_sides_.push_back(side_print(side, text.size(), Hashes::of(text)));
            };
            switch (shape.side) {
                case Side::RightWhole:
                    whole_right_lengths_.push_back(s.right.size());
                    whole(kAskedRight, s.right);
                    break;
                case Side::LeftWhole:
                    whole_left_lengths_.push_back(s.left.size());
                    whole(kAskedLeft, s.left);
                    break;
                case Side::Both:
                    whole_both_lengths_.emplace_back(s.left.size(), s.right.size());
                    whole(kAskedLeft, s.left);
                    whole(kAskedRight, s.right);
                    break;
                case Side::EndWhole:
                    end_whole_lengths_.emplace_back(s.right.size(), s.left.size());
                    whole(kAskedRight, s.right);
                    break;
                case Side::WholeStart:
                    whole_start_lengths_.emplace_back(s.left.size(), s.right.size());
                    whole(kAskedLeft, s.left);
                    break;
                default: break;
            }
        }
    }

    // The text of m on either side of its run i, up to the neighbouring run or m's end.
    struct RunSides {
        std::string_view left, right;
    };
    static RunSides sides(std::string_view m, const MaskedLayout& layout, std::size_t i) {
        const MaskedLayout::Run& run = layout.runs[i];
        const std::size_t before = i == 0 ? 0 : layout.runs[i - 1].offset + layout.runs[i - 1].bytes;
        const std::size_t after = i + 1 == layout.runs.size() ? m.size() : layout.runs[i + 1].offset;
        return {m.substr(before, run.offset - before), m.substr(run.offset + run.bytes, after - run.offset - run.bytes)};
    }

    // The key kind under which run i of a text with several runs finds the runs of R it lines up with: whole
    // text on a side where m has another run, m's own text (which R's may extend) on a side where m ends in
    // text, nothing on a side where m ends in the run itself (R's run may be longer there, so its count is
    // left out too).
    static KeyShape multi_run_shape(const MaskedLayout& layout, std::size_t i, const RunSides& s) {
        const MaskedLayout::Run& run = layout.runs[i];
        if (i == 0) return run.leading ? KeyShape{Side::RightWhole} : KeyShape{Side::EndWhole, s.left.size(), 0};
        if (i + 1 == layout.runs.size())
            return run.trailing ? KeyShape{Side::LeftWhole} : KeyShape{Side::WholeStart, 0, s.right.size()};
        return KeyShape{Side::Both};
    }

    // ---- one replacement ---------------------------------------------------------------------------------

    void replace(std::uint32_t id) {
        Info& info = info_[id];
        --info.steps_left;
        if (info.identity) return;
        const std::string_view m = texts_[id];
        const std::size_t len = m.size();
        const bool keep = info.steps_left > 0;  // a later replacement of the same text wants the survivors
        std::vector<std::uint64_t> fresh;
        if (info.layout && !runs_.empty()) fresh = fresh_occurrences(id);
        info.fresh_found.clear();
        if (keep)
            for (const std::uint64_t at : fresh) info.fresh_found.push_back(widths_.locate(at));
        CopyStream copies = info.started ? CopyStream(std::move(info.survivors), len) : CopyStream(*index_, id, len);
        info.started = true;
        info.survivors.clear();
        std::vector<std::size_t> survivors;
        std::vector<Taken> taken;
        std::uint64_t free_from = 0;  // R offset where the next occurrence may start
        std::size_t dead_below = 0;   // copies starting below this hold a byte the taken occurrences change
        auto skip_chopped = [&](std::size_t p) {
            const std::size_t window = changed_.first_window(changed_.next(p) + 1, len);
            copies.skip_to(window == kNone ? t_.size() + 1 : window);
        };
        for (std::size_t next_fresh = 0;;) {
            const std::size_t p = copies.peek();
            const std::uint64_t rp = p == kNone ? kNone : widths_.offset(p);
            const std::uint64_t rf = next_fresh < fresh.size() ? fresh[next_fresh] : kNone;
            if (rp == kNone && rf == kNone) break;
            if (rp < rf) {
                if (rp < free_from) {  // overlaps the last occurrence taken
                    if (!keep) {
                        copies.skip_to(widths_.first_from(free_from));
                    } else if (p < dead_below) {
                        copies.skip_to(dead_below);
                    } else if (changed_.any(p, p + len)) {
                        skip_chopped(p);
                    } else {
                        survivors.push_back(p);
                        copies.pop();
                    }
                    continue;
                }
                if (changed_.any(p, p + len)) {
                    skip_chopped(p);
                    continue;
                }
                taken.push_back({true, p, 0});
                free_from = rp + len;
                dead_below = p + info.last_change + 1;
                copies.pop();
                copies.skip_to(keep ? dead_below : p + len);
            } else {
                ++next_fresh;
                if (rf < free_from) continue;
                const auto [t, into] = widths_.locate(rf + info.hide_from);
                taken.push_back({false, t, into});
                free_from = rf + len;
                if (const std::size_t last = last_changed_by_fresh(t, into, info.hide_to - info.hide_from); last != kNone)
                    dead_below = std::max(dead_below, last + 1);
                copies.skip_to(keep ? dead_below : widths_.first_from(free_from));
            }
        }
        for (const Taken& x : taken) x.copy ? mask_copy(x.at + info.hide_from, x.at + info.hide_to) : mask_fresh(x, info);
        if (keep) info.survivors = std::move(survivors);
        // Only replacements of texts that hold the mask character look at the runs: after the last of them,
        // masking stops keeping them.
        if (info.layout && --runs_wanted_for_ == 0) stop_tracking_runs();
    }

    // Changes the bytes [from, to) of T (its mask characters stay as they are when the mask character is one
    // byte: they already show it).
    void mask_copy(std::size_t from, std::size_t to) {
        changed_.mark(from, to, keep_, [&](std::size_t w, unsigned k) { widths_.changed(w, k); });
        if (track_runs_) add_run(from, to);
        if (!live_.empty()) std::fill(live_.begin() + from, live_.begin() + to, c_[0]);
    }

    // Walks the hidden part of a fresh occurrence in R: unchanged bytes change, mask characters that changed
    // bytes show are multiplied by the mask character's length.
    void mask_fresh(const Taken& x, const Info& info) {
        std::size_t t = x.at;
        std::uint64_t into = x.into, left = info.hide_to - info.hide_from;
        const std::size_t from = t;
        while (left > 0) {
            if (!changed_.test(t)) {
                if (!(c_.size() == 1 && t_[t] == c_[0]))
                    changed_.mark(t, t + 1, nullptr, [&](std::size_t w, unsigned k) { widths_.changed(w, k); });
                --left;
            } else {
                const std::uint64_t take = std::min(widths_.width(t) - into, left);
                widths_.multiply(t, take / c_.size());
                left -= take;
            }
            ++t;
            into = 0;
        }
        add_run(from, t);
        if (!live_.empty()) std::fill(live_.begin() + from, live_.begin() + t, c_[0]);
    }

    // The last byte of T the fresh occurrence's masking changes (before any change), or kNone.
    std::size_t last_changed_by_fresh(std::size_t t, std::uint64_t into, std::uint64_t left) const {
        std::size_t last = kNone;
        for (; left > 0; ++t, into = 0) {
            if (!changed_.test(t)) {
                if (!(c_.size() == 1 && t_[t] == c_[0])) last = t;
                --left;
            } else {
                left -= std::min(widths_.width(t) - into, left);
            }
        }
        return last;
    }

    // ---- runs of mask characters that hold changed bytes -------------------------------------------------

    bool shows_mask(std::size_t p) const { return changed_.test(p) || mask_runs_.at(p).has_value(); }
    // The text around a run [from, to) of R's mask characters: [left, from) and [to, right).
    std::size_t left_text(std::size_t from) const {
        const std::size_t own = mask_runs_.last_before(from);
        return changed_.after_previous_above(from, own == kNone ? 0 : own + 1);
    }
    std::size_t right_text(std::size_t to) const {
        return changed_.next_below(to, mask_runs_.first_from(to, t_.size()));
    }

    // A run [from, to) of T's bytes in R, with the text around it, [left, from) and [to, right), and its count
    // of mask characters.
    struct Context {
        std::size_t left, from, to, right;
        std::uint64_t count;
    };
    Context context(std::size_t from, std::size_t to) const {
        return {left_text(from), from, to, right_text(to), (widths_.offset(to) - widths_.offset(from)) / c_.size()};
    }

    // The run's key of that kind, or nullopt when the text around it is too short for it.
    std::optional<std::uint64_t> key_of(const Context& x, const KeyShape& shape) const {
        const std::size_t has_left = x.from - x.left, has_right = x.right - x.to;
        // A whole side longer than every matched text is no side that a text asks for.
        const std::size_t most = hashes_.longest();
        switch (shape.side) {
            case Side::LeftWhole:
                if (has_left == 0 || has_left > most) return std::nullopt;
                return key(shape.side, has_left, hashes_.window(x.left, x.from));
            case Side::RightWhole:
                if (has_right == 0 || has_right > most) return std::nullopt;
                return key(shape.side, has_right, hashes_.window(x.to, x.right));
            case Side::LeftEnd:
                if (shape.left > has_left) return std::nullopt;
                return key(shape.side, shape.left, hashes_.window(x.from - shape.left, x.from));
            case Side::RightStart:
                if (shape.right > has_right) return std::nullopt;
                return key(shape.side, shape.right, hashes_.window(x.to, x.to + shape.right));
            case Side::Around:
                if (shape.left > has_left || shape.right > has_right) return std::nullopt;
                return key(shape.side, shape.left, shape.right, x.count, hashes_.window(x.from - shape.left, x.from),
                           hashes_.window(x.to, x.to + shape.right));
            case Side::Both:
                if (has_left == 0 || has_right == 0 || has_left > most || has_right > most) return std::nullopt;
                return key(shape.side, has_left, has_right, x.count, hashes_.window(x.left, x.from),
                           hashes_.window(x.to, x.right));
            case Side::EndWhole:
                if (shape.left > has_left || has_right == 0 || has_right > most) return std::nullopt;
                return key(shape.side, shape.left, has_right, x.count, hashes_.window(x.from - shape.left, x.from),
                           hashes_.window(x.to, x.right));
            case Side::WholeStart:
                if (has_left == 0 || has_left > most || shape.right > has_right) return std::nullopt;
                return key(shape.side, has_left, shape.right, x.count, hashes_.window(x.left, x.from),
                           hashes_.window(x.to, x.to + shape.right));
        }
        return std::nullopt;
    }

    // Files a run of R under every key some matched text may look it up by. A run of T's own mask characters
    // that holds no changed byte can only be part of an occurrence that also lines up with other runs, so it
    // is filed only under the kinds that texts with several runs ask for.
    void file_run(const Context& x, bool own) {
        ++filings_;
        auto file = [&](const KeyShape& shape) {
            if (const auto k = key_of(x, shape)) by_key_[*k].entries.push_back({filings_, x.from});
        };
        // Keys of the kinds that texts with several runs ask for are filed only when one of them asks for it.
        auto file_asked = [&](const KeyShape& shape) {
            if (const auto k = key_of(x, shape); k && multi_run_keys_.contains(*k))
                by_key_[*k].entries.push_back({filings_, x.from});
        };
        const std::size_t has_left = x.from - x.left, has_right = x.right - x.to;
        // Every kind of theirs takes the whole text on at least one side: most runs fail on its length, most
        // of the others on the filter of whole sides, before any key is made.
        const bool whole_left = has_left < whole_asked_.size() && (whole_asked_[has_left] & kAskedLeft) &&
                                side_may_be_asked(kAskedLeft, x.left, x.from);
        const bool whole_right = has_right < whole_asked_.size() && (whole_asked_[has_right] & kAskedRight) &&
                                 side_may_be_asked(kAskedRight, x.to, x.right);
        if (whole_left || whole_right) {
            if (whole_left &&
                std::binary_search(whole_left_lengths_.begin(), whole_left_lengths_.end(), has_left))
                file_asked({Side::LeftWhole});
            if (whole_right &&
                std::binary_search(whole_right_lengths_.begin(), whole_right_lengths_.end(), has_right))
                file_asked({Side::RightWhole});
            if (whole_left && whole_right &&
                std::binary_search(whole_both_lengths_.begin(), whole_both_lengths_.end(), std::pair{has_left, has_right}))
                file_asked({Side::Both});
            for (auto it = std::lower_bound(end_whole_lengths_.begin(), end_whole_lengths_.end(), std::pair{has_right, std::size_t{0}});
                 whole_right && it != end_whole_lengths_.end() && it->first == has_right && it->second <= has_left; ++it)
                file_asked({Side::EndWhole, it->second, 0});
            for (auto it = std::lower_bound(whole_start_lengths_.begin(), whole_start_lengths_.end(), std::pair{has_left, std::size_t{0}});
                 whole_left && it != whole_start_lengths_.end() && it->first == has_left && it->second <= has_right; ++it)
                file_asked({Side::WholeStart, 0, it->second});
        }
        if (own) return;
        for (const std::size_t l : left_lengths_) {
            if (l > has_left) break;
            file({Side::LeftEnd, l, 0});
        }
        for (const std::size_t r : right_lengths_) {
            if (r > has_right) break;
            file({Side::RightStart, 0, r});
        }
        for (const auto& [l, r] : around_lengths_) {
            if (l > has_left) break;
            if (r <= has_right) file({Side::Around, l, r});
        }
    }

    // Bytes [from, to) of T now all show mask characters: the run of R holding them is merged with its
    // neighbours and filed, and the runs on either side are filed again (their neighbouring text shrank).
    void add_run(std::size_t from, std::size_t to) {
        if (!track_runs_ || from >= to) return;
        for (;;) {
            if (from > 0 && shows_mask(from - 1)) {
                auto it = runs_.upper_bound(from - 1);
                if (it != runs_.begin() && std::prev(it)->second >= from) {
                    from = std::prev(it)->first;
                    to = std::max(to, std::prev(it)->second);
                    runs_.erase(std::prev(it));
                    continue;
                }
                if (auto own = mask_runs_.at(from - 1)) {
                    from = own->first;
                    continue;
                }
            }
            if (auto it = runs_.lower_bound(from); it != runs_.end() && it->first <= to) {
                to = std::max(to, it->second);
                runs_.erase(it);
                continue;
            }
            if (to < t_.size() && !changed_.test(to))
                if (auto own = mask_runs_.at(to)) {
                    to = own->second;
                    continue;
                }
            break;
        }
        runs_.emplace(from, to);
        file_run(context(from, to), false);
        if (const std::size_t left = left_text(from); left > 0) {
            if (auto it = runs_.upper_bound(left - 1); it != runs_.begin() && std::prev(it)->second == left)
                file_run(context(std::prev(it)->first, left), false);
            else if (track_own_)
                refile_own(left - 1);
        }
        if (const std::size_t right = right_text(to); right < t_.size()) {
            if (auto it = runs_.find(right); it != runs_.end())
                file_run(context(right, it->second), false);
            else if (track_own_)
                refile_own(right);
        }
        if (track_own_) file_own_runs_near(from, to);
    }

    // The own run of T holding byte p, whose text around it changed: filed again if it was filed before (one
    // not filed yet is filed, with the text around it then, once a change comes near).
    void refile_own(std::size_t p) {
        const std::size_t i = mask_runs_.index_at(p);
        if (i == kNone || own_next_[i] == i) return;
        file_run(own_context(i), true);
    }

    // context() of the own run i of T while it holds no changed byte: its neighbours among T's own runs are
    // known, only the changed bytes around it are looked up.
    Context own_context(std::size_t i) const {
        const auto& own = mask_runs_.all();
        const auto [from, to] = own[i];
        const std::size_t left = changed_.after_previous_above(from, i == 0 ? 0 : own[i - 1].second);
        const std::size_t right = changed_.next_below(to, i + 1 == own.size() ? t_.size() : own[i + 1].first);
        return {left, from, to, right, (widths_.offset(to) - widths_.offset(from)) / c_.size()};
    }

    // T's own runs matter only to occurrences that also hold a changed byte, so within the length of the
    // longest text with several runs of one: each is filed the first time a change comes that near (and
    // again, like any run, when the text around it changes). A union-find over the runs skips those filed.
    void file_own_runs_near(std::size_t from, std::size_t to) {
        const auto& own = mask_runs_.all();
        const std::size_t lo = from > multi_reach_ ? from - multi_reach_ : 0, hi = to + multi_reach_;
        auto i = static_cast<std::size_t>(
            std::partition_point(own.begin(), own.end(), [&](const auto& r) { return r.second <= lo; }) - own.begin());
        for (i = next_unfiled(i); i < own.size() && own[i].first < hi; i = next_unfiled(i + 1)) {
            own_next_[i] = i + 1;
            const auto [from, to] = own[i];
            if ((from == 0 || !changed_.test(from - 1)) && (to == t_.size() || !changed_.test(to)))
                file_run(own_context(i), true);  // else merged into a run that holds changed bytes
        }
    }
    std::size_t next_unfiled(std::size_t i) {
        while (own_next_[i] != i) i = own_next_[i] = own_next_[own_next_[i]];
        return i;
    }

    // The run of R that starts at byte `from` of T, as [from, to), or nullopt when none starts there now.
    std::optional<std::pair<std::size_t, std::size_t>> run_at(std::size_t from) const {
        if (auto it = runs_.find(from); it != runs_.end()) return *it;
        if (!track_own_) return std::nullopt;
        const auto own = mask_runs_.at(from);
        if (!own || own->first != from) return std::nullopt;
        if ((from > 0 && changed_.test(from - 1)) || (own->second < t_.size() && changed_.test(own->second)))
            return std::nullopt;  // merged into a run that holds changed bytes
        return own;
    }

    // Fresh occurrences of text id in R, by increasing offset, from the filed runs of R that its runs line up
    // with, each checked byte for byte.
    // A text with one run looks it up by all of its text around it, so its candidates are its occurrences.
    // A text with several runs has every one of its runs line up with a run of R, filed or one of T's own, so
    // looking one of its runs up meets all of its occurrences: it takes the run whose key has the fewest
    // filings, and keeps only the occurrences that hold a changed byte (the others are copies).
    // A run's keys change only when it is filed again, and an occurrence appears only where a run of R it
    // lines up with changes, so a later replacement of the same text may look instead at the filings made
    // since its last one under the keys of all of its runs, and at the occurrences that one found (a taken one
    // no longer matches; one left intact by an overlap still does); it takes whichever is fewer. Past a budget
    // of candidates in proportion to R's length, the lookup gives way to one search of R, so a replacement
    // never costs more than a pass over R.
    std::vector<std::uint64_t> fresh_occurrences(std::uint32_t id) {
        Info& info = info_[id];
        const std::string_view m = texts_[id];
        const MaskedLayout& layout = *info.layout;
        const std::size_t runs = layout.runs.size();
        const bool several = runs > 1;
        std::vector<std::uint64_t> found;
        for (const auto& [t, into] : info.fresh_found)
            if (const std::uint64_t at = widths_.offset(t) + into; result_equals(at, m)) found.push_back(at);
        const std::uint64_t since = info.looked_up_to;
        info.looked_up_to = filings_;
        // Per run: its key shape and key, its bucket, and where the filings since the last lookup start in it.
        struct Lookup {
            KeyShape shape;
            std::uint64_t wanted;
            Bucket* bucket;
            std::size_t first_new;
        };
        std::vector<Lookup> lookups;
        lookups.reserve(runs);
        std::size_t fewest = 0, all_new = 0;
        for (std::size_t i = 0; i < runs; ++i) {
            const MaskedLayout::Run& run = layout.runs[i];
            const RunSides s = sides(m, layout, i);
            const KeyShape shape = several            ? multi_run_shape(layout, i, s)
                                 : s.right.empty()    ? KeyShape{Side::LeftEnd, s.left.size(), 0}
                                 : s.left.empty()     ? KeyShape{Side::RightStart, 0, s.right.size()}
                                                      : KeyShape{Side::Around, s.left.size(), s.right.size()};
            const std::uint64_t wanted = wanted_key(shape, s.left, s.right, run.count);
            auto it = by_key_.find(wanted);
            if (it == by_key_.end()) {
                if (several) return found;  // this run lines up with no run of R: no occurrence anywhere
                continue;
            }
            auto& entries = it->second.entries;
            const auto first_new = static_cast<std::size_t>(
                std::partition_point(entries.begin(), entries.end(), [&](const Filed& f) { return f.seq <= since; }) -
                entries.begin());
            lookups.push_back({shape, wanted, &it->second, first_new});
            all_new += entries.size() - first_new;
            if (entries.size() < lookups[fewest].bucket->entries.size()) fewest = lookups.size() - 1;
        }
        if (lookups.empty()) return found;
        // A text with several runs: all filings under the key of its run with the fewest, or the new filings
        // under the keys of all of its runs.
        const bool one_bucket = several && lookups[fewest].bucket->entries.size() <= all_new;
        std::uint64_t budget = widths_.total() / kCandidateBytes + kCandidateFloor;
        for (std::size_t i = 0; i < runs; ++i) {
            if (one_bucket && i != fewest) continue;
            const MaskedLayout::Run& run = layout.runs[several ? i : 0];
            const Lookup& look = lookups[i];
            Bucket& bucket = *look.bucket;
            auto& entries = bucket.entries;
            for (std::size_t k = one_bucket ? 0 : look.first_new; k < entries.size(); ++k) {
                const std::size_t from = entries[k].from;
                if (from == kNone) continue;
                if (budget-- == 0) return occurrences_over_changes(m);
                const auto r_run = run_at(from);
                if (!r_run || key_of(context(from, r_run->second), look.shape) != look.wanted) {
                    entries[k].from = kNone;  // gone, or filed under other keys since
                    ++bucket.stale;
                    continue;
                }
                const std::uint64_t r_from = widths_.offset(from), r_to = widths_.offset(r_run->second);
                const std::uint64_t count = (r_to - r_from) / c_.size();
                if (run.leading || run.trailing ? count < run.count : count != run.count) continue;
                if (!run.leading && r_from < run.offset) continue;
                const std::uint64_t at = run.leading ? r_to - run.bytes : r_from - run.offset;
                if (result_equals(at, m) && (!several || holds_change(at, m.size()))) found.push_back(at);
            }
            if (2 * bucket.stale > entries.size()) {
                std::erase_if(entries, [](const Filed& f) { return f.from == kNone; });
                bucket.stale = 0;
            }
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }

    // Whether the len bytes of R from offset r show a changed byte.
    bool holds_change(std::uint64_t r, std::size_t len) const {
        const std::size_t first = widths_.locate(r).first, last = widths_.locate(r + len - 1).first;
        return changed_.any(first, last + 1);
    }

    // Every occurrence of m in R that holds a changed byte, by increasing offset, from one search of R.
    std::vector<std::uint64_t> occurrences_over_changes(std::string_view m) const {
        const std::string rendered = live_.empty() ? render() : std::string();
        const std::string_view r = live_.empty() ? std::string_view(rendered) : std::string_view(live_);
        std::vector<std::uint64_t> found;
        for (std::size_t from = 0; const char* hit = find_bytes(r, from, m);) {
            const std::size_t at = static_cast<std::size_t>(hit - r.data());
            if (holds_change(at, m.size())) found.push_back(at);
            from = at + 1;
        }
        return found;
    }

    void stop_tracking_runs() {
        track_runs_ = false;
        decltype(runs_)().swap(runs_);
        decltype(by_key_)().swap(by_key_);
        std::string().swap(live_);
    }

    // The key under which a run that m's run lines up with is filed: m's own text around its run.
    static std::uint64_t wanted_key(const KeyShape& shape, std::string_view left, std::string_view right,
                                    std::uint64_t count) {
        switch (shape.side) {
            case Side::LeftWhole:
            case Side::LeftEnd: return key(shape.side, left.size(), Hashes::of(left));
            case Side::RightWhole:
            case Side::RightStart: return key(shape.side, right.size(), Hashes::of(right));
            case Side::Around:
            case Side::Both:
            case Side::EndWhole:
            case Side::WholeStart: break;
        }
        return key(shape.side, left.size(), right.size(), count, Hashes::of(left), Hashes::of(right));
    }

    // Whether R holds m at offset r.
    bool result_equals(std::uint64_t r, std::string_view m) const {
        auto [t, into] = widths_.locate(r);
        for (std::size_t k = 0; k < m.size(); ++t, into = 0) {
            if (t >= t_.size()) return false;
            if (!changed_.test(t)) {
                if (into != 0 || t_[t] != m[k]) return false;
                ++k;
                continue;
            }
            for (const std::uint64_t width = widths_.width(t); into < width && k < m.size(); ++into, ++k)
                if (m[k] != c_[into % c_.size()]) return false;
        }
        return true;
    }

    // Candidate runs a lookup may check before it searches R instead: one per this many bytes of R, and a few.
    static constexpr std::uint64_t kCandidateBytes = 2048, kCandidateFloor = 16;

    std::string_view t_, c_;
    std::uint64_t visible_;
    ChangedSet changed_;
    MaskRuns mask_runs_;
    Widths widths_;
    // One-byte mask character: T's own mask characters, never changed (MaskRuns::inside()).
    const std::vector<std::uint64_t>* keep_ = nullptr;
    std::vector<std::string_view> texts_;
    std::vector<Info> info_;
    const CopyIndex* index_ = nullptr;
    bool track_runs_ = false;
    bool track_own_ = false;  // some text with several runs: T's own runs are filed too
    std::size_t multi_reach_ = 0;         // the longest text with several runs
    std::vector<std::size_t> own_next_;   // per own run of T: itself while not yet filed, else a later one
    std::uint64_t runs_wanted_for_ = 0;  // replacements still to come of texts that hold the mask character
    Hashes hashes_;
    std::string live_;  // one-byte mask character with runs tracked: R itself, kept up to date
    std::map<std::size_t, std::size_t> runs_;  // R's runs of mask characters that hold changed bytes, in T
    // Filings of runs under keys, in the order they were made (a run filed again is filed anew).
    struct Filed {
        std::uint64_t seq;
        std::size_t from;  // kNone once found stale
    };
    struct Bucket {
        std::vector<Filed> entries;
        std::size_t stale = 0;
    };
    std::unordered_map<std::uint64_t, Bucket> by_key_;
    std::uint64_t filings_ = 0;
    // The side lengths the texts with one run ask for, in increasing order: LeftEnd, RightStart, Around.
    std::vector<std::size_t> left_lengths_, right_lengths_;
    std::vector<std::pair<std::size_t, std::size_t>> around_lengths_;
    // The same for texts with several runs: whole side lengths for LeftWhole, RightWhole and Both, (whole right,
    // l) for EndWhole, (whole left, r) for WholeStart.
    std::vector<std::size_t> whole_left_lengths_, whole_right_lengths_;
    std::vector<std::pair<std::size_t, std::size_t>> whole_both_lengths_, end_whole_lengths_, whole_start_lengths_;
    std::unordered_set<std::uint64_t> multi_run_keys_;  // the keys those texts look their runs up by
    // A bit per side_print() >> side_filter_shift_, set for every whole side those keys take (whole_sides_:
    // their prints, until the filter is built).
    std::vector<std::uint64_t> side_filter_, whole_sides_;
    unsigned side_filter_shift_ = 63;
    // Per length: whether some such text asks for a whole left side, or a whole right side, of that length.
    static constexpr unsigned kAskedLeft = 1, kAskedRight = 2;
    std::vector<std::uint8_t> whole_asked_;
};

}  // namespace

std::string replace_matches_masked(std::string_view text, std::span<const MatchedSpan> matches,
                                   std::string_view mask_char, std::uint64_t visible) {
    if (matches.empty()) return std::string(text);
    Masker masker(text, mask_char, visible);
    if (!masker.run(matches)) return replace_literally(text, matches, mask_char, visible);
    return masker.render();
}

}  // namespace ombrix::secrets
