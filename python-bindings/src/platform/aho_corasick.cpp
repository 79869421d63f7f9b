#include "platform/aho_corasick.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ombrix::aho_corasick {

namespace {

// The dense form costs 4 bytes per state and class: it is used up to 2 MB of table, where it is fastest
// and still small; larger sets use the sparse form. A build may lower the limit to exercise the sparse
// form on small sets.
#ifndef OMBRIX_AC_DENSE_LIMIT
#define OMBRIX_AC_DENSE_LIMIT (std::size_t{1} << 19)
#endif
constexpr std::size_t kDenseLimit = OMBRIX_AC_DENSE_LIMIT;
// State numbers (dense: premultiplied) must stay below the match bit.
constexpr std::size_t kMaxStates = 0x7FFFFFFFu;

inline unsigned char fold(unsigned char b, bool ci) noexcept {
    return (ci && b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b;
}

std::string too_large_message(std::size_t states) {
    return "pattern automaton too large: " + std::to_string(states) + " states exceed the limit of " +
           std::to_string(kMaxStates);
}

}  // namespace

// Trie under construction: first-child / next-sibling lists keep it small for huge pattern sets.
struct Automaton::Builder {
    std::vector<std::uint32_t> first_child, next_sibling;
    std::vector<std::uint8_t> in_class;
    std::uint32_t root_child[256];

    std::uint32_t child(std::uint32_t s, std::uint8_t cls) const noexcept {
        if (s == 0) return root_child[cls];
        for (std::uint32_t c = first_child[s]; c != kNone; c = next_sibling[c])
            if (in_class[c] == cls) return c;
        return kNone;
    }
};

Result<Automaton> Automaton::build(std::span<const std::string_view> patterns, Options options) {
    return build_impl(patterns, options);
}

Result<Automaton> Automaton::build(std::span<const std::string> patterns, Options options) {
    return build_impl(patterns, options);
}

template <class S>
Result<Automaton> Automaton::build_impl(std::span<const S> patterns, Options options) {
    const bool ci = options.ascii_case_insensitive;
    Automaton a;
    a.options_ = options;

    // Byte classes: one per byte some pattern uses (folded), one shared by all the others.
    bool used[256] = {};
    std::size_t total_bytes = 0;
    for (const S& p : patterns) {
        total_bytes += p.size();
        for (unsigned char b : p) used[fold(b, ci)] = true;
    }
    if (patterns.size() >= kNone || total_bytes >= kMaxStates) return value_error(too_large_message(total_bytes + 1));
    std::size_t n_used = 0;
    for (bool u : used) n_used += u;
    const bool has_unused = n_used < 256;
    {
        std::uint8_t id_of[256] = {};
        unsigned next = has_unused ? 1 : 0;
        for (unsigned b = 0; b < 256; ++b)
            if (used[b]) id_of[b] = static_cast<std::uint8_t>(next++);
        for (unsigned b = 0; b < 256; ++b) {
            unsigned char f = fold(static_cast<unsigned char>(b), ci);
            a.classes_[b] = used[f] ? id_of[f] : 0;
        }
    }
    const std::size_t n_classes = n_used + (has_unused ? 1 : 0);

    // Trie.
    Builder t;
    std::fill(std::begin(t.root_child), std::end(t.root_child), kNone);
    auto add_state = [&](std::uint8_t cls, std::uint32_t d) {
        t.first_child.push_back(kNone);
        t.next_sibling.push_back(kNone);
        t.in_class.push_back(cls);
        a.out_.push_back(kNone);
        a.depth_.push_back(d);
        return static_cast<std::uint32_t>(t.first_child.size() - 1);
    };
    add_state(0, 0);
    a.pattern_len_.reserve(patterns.size());
    const bool leftmost = options.kind == MatchKind::LeftmostLongest;
    if (leftmost) {
        a.pattern_bytes_.reserve(total_bytes);
        a.reversed_ = std::make_shared<Reversed>();
    }
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const S& p = patterns[i];
        a.pattern_len_.push_back(static_cast<std::uint32_t>(p.size()));
        if (leftmost)
            for (unsigned char b : p) a.pattern_bytes_.push_back(static_cast<char>(fold(b, ci)));
        std::uint32_t s = 0;
        for (unsigned char b : p) {
            const std::uint8_t cls = a.classes_[b];
            std::uint32_t c = t.child(s, cls);
            if (c == kNone) {
                c = add_state(cls, a.depth_[s] + 1);
                if (s == 0) {
                    t.root_child[cls] = c;
                } else {
                    t.next_sibling[c] = t.first_child[s];
                    t.first_child[s] = c;
                }
            }
            s = c;
        }
        // The first of equal (or fold-equal) patterns keeps the state: the lowest index wins ties.
        if (a.out_[s] == kNone) a.out_[s] = static_cast<std::uint32_t>(i);
    }
    const std::size_t n_states = t.first_child.size();

    // Breadth-first order, failure links, and each state's longest match (its own, else its suffix's).
    std::vector<std::uint32_t> order;
    order.reserve(n_states);
    std::vector<std::uint32_t> fail(n_states, 0);
    for (unsigned c = 0; c < 256; ++c)
        if (t.root_child[c] != kNone) order.push_back(t.root_child[c]);
    // Children of the root fail to the root; the queue is `order` itself.
    for (std::size_t qi = 0; qi < order.size(); ++qi) {
        const std::uint32_t u = order[qi];
        if (a.out_[u] == kNone) a.out_[u] = a.out_[fail[u]];
        for (std::uint32_t v = t.first_child[u]; v != kNone; v = t.next_sibling[v]) {
            const std::uint8_t cls = t.in_class[v];
            std::uint32_t f = fail[u];
            std::uint32_t target;
            for (;;) {
                target = t.child(f, cls);
                if (target != kNone || f == 0) break;
                f = fail[f];
            }
            fail[v] = (target == kNone) ? 0 : target;
            order.push_back(v);
        }
    }

    // Prefilter: the bytes a match can start with, when they are few and no empty pattern matches anywhere.
    if (a.out_[0] == kNone) {
        unsigned count = 0;
        for (unsigned b = 0; b < 256 && count <= 3; ++b) {
            if (t.root_child[a.classes_[b]] != kNone) {
                if (count < 3) a.prefilter_bytes_[count] = static_cast<std::uint8_t>(b);
                ++count;
            }
        }
        if (count >= 1 && count <= 3) a.prefilter_count_ = static_cast<std::uint8_t>(count);
    }

    if (n_states > kMaxStates) return value_error(too_large_message(n_states));

    const std::size_t table_entries = n_states * n_classes;
    if (table_entries <= kDenseLimit) {
        // Dense: every transition resolved, rows filled in breadth-first order so a failure row is ready.
        a.dense_ = true;
        const std::size_t stride = n_classes;
        a.stride_ = static_cast<std::uint32_t>(stride);
        a.stride_inverse_ = ((std::uint64_t{1} << 40) + stride - 1) / stride;
        a.table_.assign(table_entries, 0);
        auto encode = [&](std::uint32_t s) {
            return static_cast<std::uint32_t>(s * stride) | (a.out_[s] != kNone ? kMatchBit : 0u);
        };
        for (std::size_t c = 0; c < n_classes; ++c) {
            std::uint32_t ch = t.root_child[c];
            a.table_[c] = ch == kNone ? encode(0) : encode(ch);
        }
        for (std::uint32_t u : order) {
            std::uint32_t* row = &a.table_[std::size_t{u} * stride];
            const std::uint32_t* frow = &a.table_[std::size_t{fail[u]} * stride];
            std::copy(frow, frow + n_classes, row);
            for (std::uint32_t v = t.first_child[u]; v != kNone; v = t.next_sibling[v])
                row[t.in_class[v]] = encode(v);
        }
    } else {
        auto encode = [&](std::uint32_t s) { return s | (a.out_[s] != kNone ? kMatchBit : 0u); };
        a.fail_ = std::move(fail);
        a.root_row_.assign(n_classes, encode(0));
        for (std::size_t c = 0; c < n_classes; ++c)
            if (t.root_child[c] != kNone) a.root_row_[c] = encode(t.root_child[c]);
        a.base_.assign(n_states, 0);
        // First-fit placement of each state's edges; a state that does not fit within a short search goes
        // to the end, which bounds the build time on huge sets.
        std::vector<Slot>& slots = a.slots_;
        std::size_t first_free = 0;
        std::vector<std::uint8_t> classes;
        for (std::uint32_t u : order) {
            classes.clear();
            for (std::uint32_t v = t.first_child[u]; v != kNone; v = t.next_sibling[v]) classes.push_back(t.in_class[v]);
            if (classes.empty()) continue;  // base 0: no slot is owned by u
            std::sort(classes.begin(), classes.end());
            std::size_t pos = std::max<std::size_t>(first_free, classes[0]);
            std::size_t base = 0;
            for (unsigned budget = 256;; --budget) {
                if (budget == 0) pos = std::max<std::size_t>(slots.size(), classes[0]);
                while (pos < slots.size() && slots[pos].owner != kNone) ++pos;
                base = pos - classes[0];
                if (slots.size() < base + n_classes) slots.resize(base + n_classes, Slot{kNone, 0});
                bool fits = true;
                for (std::uint8_t c : classes) fits = fits && slots[base + c].owner == kNone;
                if (fits) break;
                ++pos;
            }
            a.base_[u] = static_cast<std::uint32_t>(base);
            for (std::uint32_t v = t.first_child[u]; v != kNone; v = t.next_sibling[v])
                slots[base + t.in_class[v]] = Slot{u, encode(v)};
            while (first_free < slots.size() && slots[first_free].owner != kNone) ++first_free;
        }
        if (slots.size() < n_classes) slots.resize(n_classes, Slot{kNone, 0});
        if (slots.size() > kMaxStates) return value_error(too_large_message(slots.size()));
    }
    return a;
}

std::uint32_t Automaton::next_sparse(std::uint32_t id, std::uint8_t cls) const noexcept {
    std::uint32_t s = id & ~kMatchBit;
    for (;;) {
        if (s == 0) return root_row_[cls];
        const Slot& slot = slots_[base_[s] + cls];
        if (slot.owner == s) return slot.target;
        s = fail_[s];
    }
}

const char* Automaton::skip_to_start_byte(const char* p, const char* end) const noexcept {
    if (prefilter_count_ == 1) {
        const void* r = std::memchr(p, prefilter_bytes_[0], static_cast<std::size_t>(end - p));
        return r ? static_cast<const char*>(r) : end;
    }
    const unsigned char b0 = prefilter_bytes_[0], b1 = prefilter_bytes_[1];
    const unsigned char b2 = prefilter_count_ == 3 ? prefilter_bytes_[2] : b1;
#if defined(__SSE2__)
    const __m128i v0 = _mm_set1_epi8(static_cast<char>(b0));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2));
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i eq = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, v0), _mm_cmpeq_epi8(x, v1)),
                                        _mm_cmpeq_epi8(x, v2));
        const int mask = _mm_movemask_epi8(eq);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == b0 || c == b1 || c == b2) return p;
    }
    return end;
}

template <bool Dense, bool Prefilter>
std::optional<Match> Automaton::find_impl(std::string_view text, std::size_t from, bool leftmost,
                                          std::size_t* scanned_to) const noexcept {
    const char* const base = text.data();
    const char* const end = base + text.size();
    const char* p = base + from;
    if (out_[0] != kNone && !leftmost) return Match{out_[0], from, from};

    // Phase 1: run until the first match state (the earliest-ending match).
    std::uint32_t s = 0;  // dense: premultiplied id with match bit; sparse: state number
    std::uint32_t idx = out_[0];
    if (idx == kNone) {
        for (;;) {
            if constexpr (Prefilter) {
                if (s == 0) {
                    p = skip_to_start_byte(p, end);
                }
            }
            if (p == end) return std::nullopt;
            const std::uint8_t cls = classes_[static_cast<unsigned char>(*p++)];
            if constexpr (Dense) {
                s = table_[s + cls];
                if (s & kMatchBit) {
                    s = dense_state(s);
                    break;
                }
            } else {
                s = next_sparse(s, cls);
                if (s & kMatchBit) {
                    s &= ~kMatchBit;
                    break;
                }
            }
        }
        idx = out_[s];
    }
    // s is now a plain state number.
    std::size_t pos = static_cast<std::size_t>(p - base);
    Match best{idx, pos - pattern_len_[idx], pos};
    if (!leftmost) return best;

    // Phase 2 (leftmost-longest): keep going while the current path could still hold a match starting at
    // or before the best start; a later-ending match may start earlier or run longer.
    std::uint32_t cur = Dense ? s * stride_ : s;
    while (p < end) {
        const std::uint8_t cls = classes_[static_cast<unsigned char>(*p++)];
        std::uint32_t state;
        if constexpr (Dense) {
            cur = table_[(cur & ~kMatchBit) + cls];
            state = dense_state(cur);
        } else {
            cur = next_sparse(cur, cls);
            state = cur & ~kMatchBit;
        }
        pos = static_cast<std::size_t>(p - base);
        if (pos - depth_[state] > best.start) break;
        const std::uint32_t o = out_[state];
        if (o != kNone) {
            const std::size_t st = pos - pattern_len_[o];
            if (st < best.start || (st == best.start && pos > best.end)) best = Match{o, st, pos};
        }
    }
    if (scanned_to) *scanned_to = static_cast<std::size_t>(p - base);
    return best;
}

std::optional<Match> Automaton::find_scanning(std::string_view text, std::size_t from,
                                              std::size_t* scanned_to) const noexcept {
    if (from > text.size()) return std::nullopt;
    const bool leftmost = options_.kind == MatchKind::LeftmostLongest;
    if (dense_) {
        return prefilter_count_ ? find_impl<true, true>(text, from, leftmost, scanned_to)
                                : find_impl<true, false>(text, from, leftmost, scanned_to);
    }
    return prefilter_count_ ? find_impl<false, true>(text, from, leftmost, scanned_to)
                            : find_impl<false, false>(text, from, leftmost, scanned_to);
}

std::optional<Match> Automaton::find(std::string_view text, std::size_t from) const noexcept {
    return find_scanning(text, from, nullptr);
}

bool Automaton::is_match(std::string_view text) const noexcept {
    if (dense_) {
        return (prefilter_count_ ? find_impl<true, true>(text, 0, false, nullptr)
                                 : find_impl<true, false>(text, 0, false, nullptr))
            .has_value();
    }
    return (prefilter_count_ ? find_impl<false, true>(text, 0, false, nullptr)
                             : find_impl<false, false>(text, 0, false, nullptr))
        .has_value();
}

// ---- iteration -----------------------------------------------------------------------------------------------

struct Automaton::Reversed {
    std::once_flag once;
    std::unique_ptr<const Automaton> automaton;  // null if it could not be built
};

const Automaton* Automaton::reversed() const {
    if (!reversed_) return nullptr;
    std::call_once(reversed_->once, [&] {
        std::vector<std::string> patterns;
        patterns.reserve(pattern_len_.size());
        std::size_t offset = 0;
        for (std::uint32_t n : pattern_len_) {
            patterns.emplace_back(pattern_bytes_.rbegin() + static_cast<std::ptrdiff_t>(pattern_bytes_.size() - offset - n),
                                  pattern_bytes_.rbegin() + static_cast<std::ptrdiff_t>(pattern_bytes_.size() - offset));
            offset += n;
        }
        auto built = build(std::span<const std::string>(patterns), {MatchKind::Standard, options_.ascii_case_insensitive});
        if (built) reversed_->automaton = std::make_unique<const Automaton>(std::move(built).value());
    });
    return reversed_->automaton.get();
}

// longest_[i - table_from_] = the pattern of the longest match starting at i (lowest index among equals).
// Scanning the text backwards with the reversed patterns, the state after reading text[i] reversed holds the
// longest reversed pattern that ends there, which is the longest pattern starting at i.
void Automaton::Matches::build_table(std::size_t from) {
    const Automaton* r = a_.reversed();
    if (!r) return;
    const std::size_t n = text_.size();
    longest_.assign(n - from + 1, kNone);
    std::uint32_t s = 0;
    longest_[n - from] = r->out_[0];
    for (std::size_t i = n; i-- > from;) {
        const std::uint8_t cls = r->classes_[static_cast<unsigned char>(text_[i])];
        std::uint32_t state;
        if (r->dense_) {
            s = r->table_[(s & ~kMatchBit) + cls];
            state = r->dense_state(s);
        } else {
            s = r->next_sparse(s, cls);
            state = s & ~kMatchBit;
        }
        longest_[i - from] = r->out_[state];
    }
    table_from_ = from;
}

std::optional<Match> Automaton::Matches::find_in_table(std::size_t pos) const noexcept {
    for (std::size_t i = pos; i <= text_.size(); ++i) {
        const std::uint32_t p = longest_[i - table_from_];
        if (p != kNone) return Match{p, i, i + a_.pattern_len_[p]};
    }
    return std::nullopt;
}

std::vector<Match> Automaton::find_all(std::string_view text) const {
    std::vector<Match> out;
    for_each_match(text, [&](const Match& m) { out.push_back(m); });
    return out;
}

std::size_t Automaton::next_char_start(std::string_view text, std::size_t pos) noexcept {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

std::size_t Automaton::heap_bytes() const noexcept {
    return pattern_len_.capacity() * 4 + pattern_bytes_.capacity() + out_.capacity() * 4 + depth_.capacity() * 4 + table_.capacity() * 4 +
           fail_.capacity() * 4 + base_.capacity() * 4 + slots_.capacity() * sizeof(Slot) +
           root_row_.capacity() * 4;
}

}  // namespace ombrix::aho_corasick
