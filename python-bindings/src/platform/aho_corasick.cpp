#include "platform/aho_corasick.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/message.hpp"
#include "platform/unicode.hpp"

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

enum class Reason : unsigned char { TooLarge, kCount };
constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "pattern automaton too large: {} states exceed the limit of {}",
}};

Error too_large(std::size_t states) { return value_error(kReasonText.format(Reason::TooLarge, {states, kMaxStates})); }

}  // namespace

// Where a pattern ends in the trie (the root for an empty one).
struct Automaton::PatternEnd {
    std::uint32_t state, pattern;
};

// The trie, built level by level so that states are numbered breadth-first and the children of a state, in
// class order, have consecutive numbers: the children of s are child_begin[s] .. child_begin[s + 1]. A failure
// link always leads to a shallower state, so it has a smaller number than its state, and every later pass
// walks the states in order. Each level sorts the patterns that run through it by (state, class of the next
// byte), which costs time linear in their number: one pattern byte per pattern and level in all.
struct Automaton::Builder {
    BigVector<std::uint32_t> child_begin;
    BigVector<std::uint8_t> in_class;      // the class of the edge into each state (root: 0)
    // The lowest pattern through each state (root: kNone). A pattern is the lowest through a run of states,
    // from the depth where it leaves the paths of the lower patterns down to its end; first_depth holds, per
    // pattern, where that run starts (kNone for a pattern whose path the lower ones already made).
    BigVector<std::uint32_t> first;
    std::vector<std::uint32_t> first_depth;
    using End = PatternEnd;
    BigVector<End> ends;                   // every pattern and the state it ends at (the root for an empty one)
    std::vector<std::uint32_t> depth_end;  // states of depth d end before depth_end[d]

    // A pattern on its way through the levels, with the classes of its next bytes at hand so that a level
    // reads its entries in order and touches a pattern's own bytes only once every seven levels.
    struct Entry {
        std::uint64_t upcoming;  // bits 0-55: up to 7 classes, next first; 56-59: their count; 63: the pattern's last
        std::uint32_t pattern;
        std::uint32_t state;
        std::uint8_t cls() const noexcept { return static_cast<std::uint8_t>(upcoming); }
    };

    template <class S>
    void build_trie(std::span<const S> patterns, std::size_t total_bytes, const std::uint8_t* classes);
};

template <class S>
void Automaton::Builder::build_trie(std::span<const S> patterns, std::size_t total_bytes, const std::uint8_t* classes) {
    constexpr std::size_t kInsertionSortMax = 32;
    constexpr std::uint64_t kLast = std::uint64_t{1} << 63;
    auto upcoming = [&](const S& p, std::size_t from) {
        const std::size_t n = std::min<std::size_t>(7, p.size() - from);
        std::uint64_t u = 0;
        for (std::size_t i = n; i-- > 0;) u = (u << 8) | classes[static_cast<unsigned char>(p[from + i])];
        return u | (std::uint64_t{n} << 56) | (from + n == p.size() ? kLast : 0);
    };
    first_depth.assign(patterns.size(), kNone);
    // A state per pattern byte at most: room for that many (untouched beyond what is used) saves the copies
    // of growing, up to a bound that keeps the reservation modest.
    const std::size_t room = std::min<std::size_t>(total_bytes + 1, std::size_t{1} << 24);
    in_class.reserve(room);
    first.reserve(room);
    child_begin.reserve(room + 1);
    ends.reserve(patterns.size());
    auto add_state = [&](std::uint8_t cls, std::uint32_t parent, std::uint32_t first_pattern, std::uint32_t depth) {
        in_class.push_back(cls);
        first.push_back(first_pattern);
        if (first_pattern != first[parent]) first_depth[first_pattern] = depth;
        return static_cast<std::uint32_t>(in_class.size() - 1);
    };
    in_class.push_back(0);
    first.push_back(kNone);
    // Entries of the current level, grouped by state in increasing order; within a group, in pattern order.
    BigVector<Entry> cur, next;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        if (patterns[i].empty()) {
            ends.push_back(End{0, index});
        } else {
            cur.push_back(Entry{upcoming(patterns[i], 0), index, 0});
        }
    }
    auto by_class = [](const Entry& x, const Entry& y) { return x.cls() < y.cls(); };
    std::uint32_t level_begin = 0, level_end = 1;  // the states of the current depth
    for (std::uint32_t depth = 0; level_begin < level_end; ++depth) {
        depth_end.push_back(level_end);
        next.clear();
        next.reserve(cur.size());
        std::size_t refills = 0;
        std::size_t k = 0;
        for (std::uint32_t s = level_begin; s < level_end; ++s) {
            child_begin.push_back(static_cast<std::uint32_t>(in_class.size()));
            const std::size_t group_begin = k;
            while (k < cur.size() && cur[k].state == s) ++k;
            const std::size_t n = k - group_begin;
            if (n == 0) continue;
            Entry* e = &cur[group_begin];
            // A pattern that ends in the child marks it; the others go on into the next level, in the order of
            // their children and within a child in pattern order.
            auto advance = [&](const Entry& x, std::uint32_t child, Entry* to) {
                const std::uint64_t u = x.upcoming;
                const std::uint64_t left = (u >> 56 & 0xF) - 1;
                if (left != 0) {
                    const std::uint64_t rest = (u & ((std::uint64_t{1} << 56) - 1)) >> 8;
                    *to = Entry{rest | left << 56 | (u & kLast), x.pattern, child};
                    return true;
                }
                if (u & kLast) {
                    ends.push_back(End{child, x.pattern});
                    return false;
                }
                *to = Entry{0, x.pattern, child};  // refilled below
                ++refills;
                return true;
            };
            auto append = [&](const Entry& x, std::uint32_t child) {
                Entry to;
                if (advance(x, child, &to)) next.push_back(to);
            };
            bool one_class = true;
            for (std::size_t j = 1; j < n && one_class; ++j) one_class = e[j].cls() == e[0].cls();
            if (one_class || n <= kInsertionSortMax) {
                // Few entries: sorted by class in place (stable), then one child per distinct class.
                for (std::size_t j = 1; j < n && !one_class; ++j) {
                    const Entry ej = e[j];
                    std::size_t i = j;
                    for (; i > 0 && by_class(ej, e[i - 1]); --i) e[i] = e[i - 1];
                    e[i] = ej;
                }
                std::uint32_t child = kNone;
                for (std::size_t j = 0; j < n; ++j) {
                    if (j == 0 || e[j].cls() != e[j - 1].cls()) child = add_state(e[j].cls(), s, e[j].pattern, depth + 1);
                    append(e[j], child);
                }
                continue;
            }
            // Many entries: counted by class, one child per class that occurs, and each entry that goes on written
            // straight to its child's stretch of the next level.
            auto ends_here = [](const Entry& x) { return (x.upcoming >> 56 & 0xF) == 1 && (x.upcoming & kLast); };
            std::size_t seen[256] = {}, going_on[256] = {};
            std::uint32_t first_of[256];
            for (std::size_t j = 0; j < n; ++j) {
                if (seen[e[j].cls()]++ == 0) first_of[e[j].cls()] = e[j].pattern;
                going_on[e[j].cls()] += !ends_here(e[j]);
            }
            std::uint32_t child_of[256];
            std::size_t at[256];
            std::size_t offset = next.size();
            for (std::size_t c = 0; c < 256; ++c) {
                if (seen[c] == 0) continue;
                child_of[c] = add_state(static_cast<std::uint8_t>(c), s, first_of[c], depth + 1);
                at[c] = offset;
                offset += going_on[c];
            }
            next.resize(offset);
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint8_t c = e[j].cls();
                if (advance(e[j], child_of[c], next.data() + at[c])) ++at[c];  // one past the end when c's all end
            }
        }
        // Windows that ran out read their patterns' next bytes. Those reads land anywhere among the patterns,
        // so each pattern and then its bytes are fetched a few entries ahead.
        for (std::size_t j = 0; refills != 0 && j < next.size(); ++j) {
            constexpr std::size_t kAhead = 32;
            if (j + 2 * kAhead < next.size() && next[j + 2 * kAhead].upcoming == 0)
                __builtin_prefetch(&patterns[next[j + 2 * kAhead].pattern]);
            if (j + kAhead < next.size() && next[j + kAhead].upcoming == 0)
                __builtin_prefetch(patterns[next[j + kAhead].pattern].data() + depth + 1);
            if (next[j].upcoming == 0) {
                next[j].upcoming = upcoming(patterns[next[j].pattern], depth + 1);
                --refills;
            }
        }
        std::swap(cur, next);
        level_begin = level_end;
        level_end = static_cast<std::uint32_t>(in_class.size());
    }
    child_begin.push_back(static_cast<std::uint32_t>(in_class.size()));
}

// Places the edge rows of the sparse form into the double array. A row fits at base b when the slots b + c
// of all its classes are free. Candidates are the free slots of a window at the end of the array, found in a
// bitmap of taken slots; a row that fits none of the first few candidates goes past the end. A row therefore
// costs at most kMaxCandidates scans of the window's bitmap and checks of its edges, and a state with one edge
// (most states of a large set) goes to the window's first free slot.
struct Automaton::Placer {
    static constexpr std::size_t kWindow = 4096;
    static constexpr unsigned kMaxCandidates = 32;

    explicit Placer(std::size_t classes) : n_classes(classes) { grow(classes); }

    std::size_t n_classes;
    std::size_t size = 0;                 // every row lies below
    BigVector<std::uint64_t> taken;       // one bit per slot
    std::size_t window_start = 0;         // kept on a free slot: the slots before it are taken or given up

    bool is_free(std::size_t i) const noexcept { return i >= size || !(taken[i >> 6] >> (i & 63) & 1); }

    // The first free slot at or after i (size or more when all are taken).
    std::size_t first_free_from(std::size_t i) const noexcept {
        if (i >= size) return i;
        std::size_t word = i >> 6;
        std::uint64_t free_bits = ~taken[word] & (~std::uint64_t{0} << (i & 63));
        while (free_bits == 0) {
            if (++word == taken.size()) return word << 6;
            free_bits = ~taken[word];
        }
        return (word << 6) + static_cast<std::size_t>(__builtin_ctzll(free_bits));
    }

    void grow(std::size_t new_size) {
        size = new_size;
        taken.resize((size + 63) >> 6, 0);
        if (size > kWindow + window_start) window_start = size - kWindow;
    }

    // The base for a row of the given classes (ascending, at least one); takes its slots.
    std::size_t place(const std::uint8_t* classes, std::size_t k) {
        const std::size_t c0 = classes[0];
        window_start = first_free_from(window_start);
        std::size_t f = c0 <= window_start ? window_start : first_free_from(c0);
        std::size_t base = f - c0;
        for (unsigned tries = 1; f < size; ++tries) {
            bool fits = true;
            for (std::size_t j = 1; j < k && fits; ++j) fits = is_free(base + classes[j]);
            if (fits) break;
            if (tries == kMaxCandidates) {
                base = std::max(size, c0) - c0;
                break;
            }
            f = first_free_from(f + 1);
            base = f - c0;
        }
        // Every class of the row must index inside the array, taken or not.
        if (size < base + n_classes) grow(base + n_classes);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = base + classes[j];
            taken[i >> 6] |= std::uint64_t{1} << (i & 63);
        }
        return base;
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
    if (patterns.size() >= kNone || total_bytes >= kMaxStates) return too_large(total_bytes + 1);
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

    a.pattern_len_.reserve(patterns.size());
    for (const S& p : patterns) a.pattern_len_.push_back(static_cast<std::uint32_t>(p.size()));
    if (options.kind == MatchKind::LeftmostLongest) {
        a.pattern_bytes_.reserve(total_bytes);
        for (const S& p : patterns)
            for (unsigned char b : p) a.pattern_bytes_.push_back(static_cast<char>(fold(b, ci)));
        a.reversed_ = std::make_shared<Reversed>();
    }

    Builder t;
    t.build_trie(patterns, total_bytes, a.classes_);
    const std::size_t n_states = t.in_class.size();
    if (n_states > kMaxStates) return too_large(n_states);
    // Final numbers: the order in which the patterns, taken one after another, first reach the states, so that
    // a pattern's states lie side by side and the first patterns (often the most frequent) share cache lines.
    // The states a pattern reaches first run from the depth where it leaves the lower patterns to its end, so
    // a state's number is its pattern's run start plus its depth. The passes below keep the breadth-first
    // numbers of the trie, which walk the states in an order that reads memory in sequence; the numbers are
    // exchanged once at the end.
    BigVector<std::uint32_t>& number = t.first;  // becomes each state's final number
    {
        std::vector<std::uint32_t>& run_start = t.first_depth;  // becomes, per pattern, number minus depth
        std::uint32_t next = 1;
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            const std::uint32_t from = run_start[p];
            if (from == kNone) continue;
            run_start[p] = next - from;  // modulo 2^32: the depth added below brings it back
            next += a.pattern_len_[p] - from + 1;
        }
        number[0] = 0;
        for (std::uint32_t s = 1, depth = 0; s < n_states; ++s) {
            if (s == t.depth_end[depth]) ++depth;
            number[s] = run_start[number[s]] + depth;
        }
        std::vector<std::uint32_t>().swap(run_start);
    }
    a.states_.reserve(n_states);
    for (std::uint32_t s = 0, depth = 0; s < n_states; ++s) {
        if (s == t.depth_end[depth]) ++depth;
        a.states_.push_back(State{kNone, depth});
    }
    // The first of equal (or fold-equal) patterns keeps the state: the lowest index wins ties.
    for (const Builder::End& e : t.ends) a.states_[e.state].out = std::min(a.states_[e.state].out, e.pattern);
    if (!options.pattern_suffix_links) decltype(t.ends)().swap(t.ends);
    std::uint32_t root_child[256];
    std::fill(std::begin(root_child), std::end(root_child), kNone);
    for (std::uint32_t v = t.child_begin[0]; v < t.child_begin[1]; ++v) root_child[t.in_class[v]] = v;

    // Prefilter: the bytes a match can start with, when they are few and no empty pattern matches anywhere.
    if (a.states_[0].out == kNone) {
        unsigned count = 0;
        for (unsigned b = 0; b < 256 && count <= 3; ++b) {
            if (root_child[a.classes_[b]] != kNone) {
                if (count < 3) a.prefilter_bytes_[count] = static_cast<std::uint8_t>(b);
                ++count;
            }
        }
        if (count >= 1 && count <= 3) a.prefilter_count_ = static_cast<std::uint8_t>(count);
    }

    // The states, in breadth-first order, get their failure links and longest matches and have their edges laid
    // out. A failure link is shallower than its state, so its edges are already laid out.
    BigVector<State>& st = a.states_;
    BigVector<Link>& link = a.links_;
    link.assign(n_states, Link{0, 0});
    const bool dense = n_states * n_classes <= kDenseLimit;
    a.dense_ = dense;
    for (std::uint32_t v = t.child_begin[0]; v < t.child_begin[1]; ++v)
        if (st[v].out == kNone) st[v].out = st[0].out;
    if (dense) {
        // Every transition resolved: a row starts as a copy of its failure's row, and the failure of a child
        // on class c is the failure row's entry for c.
        const std::size_t stride = n_classes;
        a.stride_ = static_cast<std::uint32_t>(stride);
        a.stride_inverse_ = ((std::uint64_t{1} << 40) + stride - 1) / stride;
        a.table_.assign(n_states * stride, 0);
        auto encode = [&](std::uint32_t s) {
            return static_cast<std::uint32_t>(s * stride) | (st[s].out != kNone ? kMatchBit : 0u);
        };
        for (std::size_t c = 0; c < n_classes; ++c) a.table_[c] = encode(root_child[c] == kNone ? 0 : root_child[c]);
        for (std::uint32_t u = 1; u < n_states; ++u) {
            std::uint32_t* row = &a.table_[std::size_t{u} * stride];
            const std::uint32_t* frow = &a.table_[std::size_t{link[u].fail} * stride];
            for (std::uint32_t v = t.child_begin[u]; v < t.child_begin[u + 1]; ++v) {
                link[v].fail = a.dense_state(frow[t.in_class[v]]);
                if (st[v].out == kNone) st[v].out = st[link[v].fail].out;
            }
            std::copy(frow, frow + n_classes, row);
            for (std::uint32_t v = t.child_begin[u]; v < t.child_begin[u + 1]; ++v) row[t.in_class[v]] = encode(v);
        }
        a.link_suffix_patterns(t.ends);
        BigVector<std::uint32_t> table(a.table_.size());
        for (std::uint32_t u = 0; u < n_states; ++u) {
            const std::uint32_t* from = &a.table_[std::size_t{u} * stride];
            std::uint32_t* to = &table[std::size_t{number[u]} * stride];
            for (std::size_t c = 0; c < stride; ++c)
                to[c] = static_cast<std::uint32_t>(number[a.dense_state(from[c])] * stride) | (from[c] & kMatchBit);
        }
        a.table_.assign(table.begin(), table.end());
        BigVector<Link>().swap(link);  // the table holds every transition
        BigVector<State> states(n_states);
        for (std::uint32_t u = 0; u < n_states; ++u) states[number[u]] = st[u];
        st = std::move(states);
        return a;
    }

    auto encode = [&](std::uint32_t s) { return s | (st[s].out != kNone ? kMatchBit : 0u); };
    a.root_row_.assign(n_classes, encode(0));
    for (std::size_t c = 0; c < n_classes; ++c)
        if (root_child[c] != kNone) a.root_row_[c] = encode(root_child[c]);
    // Leaves keep base 0, so the first row of slots must exist before anything is placed. Rows fill the
    // slots closely: room for one edge per state and an eighth more is usually all they take.
    a.slots_.reserve(n_states + n_states / 8 + 2 * n_classes);
    a.slots_.assign(n_classes, Slot{kNone, 0});
    Placer placer(n_classes);
    placer.taken.reserve(a.slots_.capacity() / 64 + 1);
    // A level at a time: first the failure links of the level's states, then the edge rows of their parents,
    // whose targets now carry their final match bit. A child's failure is read from the rows of its parent's
    // failure and that one's failures, all shallower than the parent, so laid out by then.
    //
    // Parents in breadth-first order have their failures all over the shallower levels, which outgrow the
    // cache on large sets. A large level therefore takes its parents grouped by stretch of failure (a counting
    // sort), so that their reads of links and rows move through the shallower states a stretch at a time.
    // Small levels, and levels too short for the count of stretches to pay, keep the plain order.
    constexpr unsigned kStretchBits = 13;
    constexpr std::size_t kGroupedMin = 4096;
    std::vector<std::uint32_t> order, stretch_at;
    constexpr std::size_t kAhead = 16;
    for (std::size_t depth = 2; depth < t.depth_end.size(); ++depth) {
        const std::uint32_t parents_begin = t.depth_end[depth - 2], parents_end = t.depth_end[depth - 1];
        const std::size_t n_parents = parents_end - parents_begin;
        const std::size_t stretches = ((std::size_t{parents_begin} - 1) >> kStretchBits) + 1;  // failures lie below
        order.resize(n_parents);
        if (stretches == 1 || n_parents < std::max(kGroupedMin, 4 * stretches)) {
            for (std::size_t k = 0; k < n_parents; ++k) order[k] = parents_begin + static_cast<std::uint32_t>(k);
        } else {
            stretch_at.assign(stretches + 1, 0);
            for (std::uint32_t u = parents_begin; u < parents_end; ++u) ++stretch_at[(link[u].fail >> kStretchBits) + 1];
            for (std::size_t g = 1; g <= stretches; ++g) stretch_at[g] += stretch_at[g - 1];
            for (std::uint32_t u = parents_begin; u < parents_end; ++u) order[stretch_at[link[u].fail >> kStretchBits]++] = u;
        }
        for (std::size_t k = 0; k < n_parents; ++k) {
            if (k + kAhead < n_parents) {
                const std::uint32_t w = order[k + kAhead];
                __builtin_prefetch(&link[link[w].fail]);
                __builtin_prefetch(&link[t.child_begin[w]], 1);
            }
            const std::uint32_t u = order[k];
            for (std::uint32_t v = t.child_begin[u]; v < t.child_begin[u + 1]; ++v) {
                const std::uint8_t cls = t.in_class[v];
                std::uint32_t f = link[u].fail, target;
                for (;;) {
                    if (f == 0) {
                        target = a.root_row_[cls];
                        break;
                    }
                    const Slot& slot = a.slots_[link[f].base + cls];
                    if (slot.owner == f) {
                        target = slot.target;
                        break;
                    }
                    f = link[f].fail;
                }
                link[v].fail = target & ~kMatchBit;
                if (st[v].out == kNone && (target & kMatchBit)) st[v].out = st[link[v].fail].out;
            }
        }
        for (std::uint32_t u = parents_begin; u < parents_end; ++u) {
            const std::uint32_t first = t.child_begin[u], end = t.child_begin[u + 1];
            if (first == end) continue;  // base 0: no slot is owned by u
            const std::size_t base = placer.place(&t.in_class[first], end - first);
            if (a.slots_.size() < placer.size) a.slots_.resize(std::max(placer.size, a.slots_.size() + 4096), Slot{kNone, 0});
            link[u].base = static_cast<std::uint32_t>(base);
            for (std::uint32_t v = first; v < end; ++v) a.slots_[base + t.in_class[v]] = Slot{u, encode(v)};
        }
    }
    a.slots_.resize(placer.size);
    if (a.slots_.size() > kMaxStates) return too_large(a.slots_.size());
    a.link_suffix_patterns(t.ends);
    // Final numbers everywhere. The numbers land all over the arrays, so each is fetched a few steps ahead.
    constexpr std::size_t kFetchAhead = 16;
    BigVector<Slot>& slots = a.slots_;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i + kFetchAhead < slots.size() && slots[i + kFetchAhead].owner != kNone) {
            __builtin_prefetch(&number[slots[i + kFetchAhead].owner]);
            __builtin_prefetch(&number[slots[i + kFetchAhead].target & ~kMatchBit]);
        }
        Slot& slot = slots[i];
        if (slot.owner != kNone) slot = Slot{number[slot.owner], number[slot.target & ~kMatchBit] | (slot.target & kMatchBit)};
    }
    for (std::uint32_t& target : a.root_row_) target = number[target & ~kMatchBit] | (target & kMatchBit);
    BigVector<Link> links(n_states);
    BigVector<State> states(n_states);
    for (std::uint32_t u = 0; u < n_states; ++u) {
        if (u + kFetchAhead < n_states) {
            const std::uint32_t w = number[u + kFetchAhead];
            __builtin_prefetch(&links[w], 1);
            __builtin_prefetch(&states[w], 1);
            __builtin_prefetch(&number[link[u + kFetchAhead].fail]);
        }
        links[number[u]] = Link{link[u].base, number[link[u].fail]};
        states[number[u]] = st[u];
    }
    link = std::move(links);
    st = std::move(states);
    return a;
}

// Per pattern, the longest pattern ending at its end state's failure: the longest proper suffix that is a
// pattern. Runs once failure links and outputs are final, in the trie's own numbering.
void Automaton::link_suffix_patterns(std::span<const PatternEnd> ends) {
    if (!options_.pattern_suffix_links) return;
    suffix_pattern_.assign(pattern_len_.size(), kNone);
    for (const PatternEnd& e : ends)
        if (e.state != 0) suffix_pattern_[e.pattern] = states_[links_[e.state].fail].out;
}

std::uint32_t Automaton::next_sparse(std::uint32_t id, std::uint8_t cls) const noexcept {
    std::uint32_t s = id & ~kMatchBit;
    for (;;) {
        if (s == 0) return root_row_[cls];
        const Link& l = links_[s];
        const Slot& slot = slots_[l.base + cls];
        if (slot.owner == s) return slot.target;
        s = l.fail;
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
    if (states_[0].out != kNone && !leftmost) return Match{states_[0].out, from, from};

    // Phase 1: run until the first match state (the earliest-ending match).
    std::uint32_t s = 0;  // dense: premultiplied id with match bit; sparse: state number
    std::uint32_t idx = states_[0].out;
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
        idx = states_[s].out;
    }
    // s is now a plain state number.
    std::size_t pos = static_cast<std::size_t>(p - base);
    Match best{idx, pos - pattern_len_[idx], pos};
    if (!leftmost) return best;

    // Phase 2 (leftmost-longest): keep going while the current path could still hold a match starting at
    // or before the best start; a later-ending match may start earlier or run longer.
    std::uint32_t cur = Dense ? s * stride_ : s;
    std::uint32_t depth = states_[s].depth;
    while (p < end) {
        const std::uint8_t cls = classes_[static_cast<unsigned char>(*p++)];
        std::uint32_t state;
        if constexpr (Dense) {
            cur = table_[(cur & ~kMatchBit) + cls];
            state = dense_state(cur);
            depth = states_[state].depth;
        } else {
            // An edge of the trie deepens the path by one; only a failure transition needs the new depth.
            const std::uint32_t from = cur & ~kMatchBit;
            if (from == 0) {
                cur = root_row_[cls];
                depth = (cur & ~kMatchBit) != 0;
            } else {
                const Link& link = links_[from];
                const Slot& slot = slots_[link.base + cls];
                if (slot.owner == from) {
                    cur = slot.target;
                    ++depth;
                } else {
                    cur = next_sparse(link.fail, cls);
                    depth = states_[cur & ~kMatchBit].depth;
                }
            }
            state = cur & ~kMatchBit;
        }
        pos = static_cast<std::size_t>(p - base);
        if (pos - depth > best.start) break;
        if (cur & kMatchBit) {
            const std::uint32_t o = states_[state].out;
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
    longest_[n - from] = r->states_[0].out;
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
        longest_[i - from] = r->states_[state].out;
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
    while (pos < text.size() && unicode::is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

}  // namespace ombrix::aho_corasick
