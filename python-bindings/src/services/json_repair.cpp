// Repair of model-written JSON and extraction of JSON objects and arrays from free text.
//
// Work is byte-wise on UTF-8: every byte the passes react to is ASCII, and the bytes of a multi-byte
// character (all >= 0x80) are copied through unchanged.
#include "services/json_repair.hpp"

#include <algorithm>
#include <cstring>

#include "platform/json.hpp"

namespace ombrix::json_repair {
namespace {

// End of the run starting at p that holds none of the bytes in `stops`.
template <char... Stops>
inline const char* find_stop(const char* p, const char* end) noexcept {
    while (p != end && ((*p != Stops) && ...)) ++p;
    return p;
}

inline bool starts_with(const char* p, const char* end, std::string_view word) noexcept {
    return static_cast<std::size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0;
}

bool needs_no_repair(std::string_view text) noexcept {
    return text.find('\'') == std::string_view::npos && text.find("True") == std::string_view::npos &&
           text.find("False") == std::string_view::npos && text.find("None") == std::string_view::npos &&
           is_valid_json(text);
}

// The index of the first entry at or after `from` in the ascending positions that is >= target. The
// search gallops forward from `from`, so its cost grows with the log of the distance travelled, not of
// the whole list: a walk that skips ahead many times stays linear in all.
std::size_t first_at_or_after(const std::vector<std::size_t>& positions, std::size_t from, std::size_t target) {
    const std::size_t size = positions.size();
    std::size_t lo = from, step = 1;
    while (lo + step < size && positions[lo + step] < target) {
        lo += step;
        step *= 2;
    }
    const auto begin = positions.begin();
    return static_cast<std::size_t>(
        std::lower_bound(begin + static_cast<std::ptrdiff_t>(lo),
                         begin + static_cast<std::ptrdiff_t>(std::min(size, lo + step)), target) - begin);
}

// Finds, for each opener ('{' or '['), the closer that balances it: only the opener's own bracket kind
// counts, and double-quoted strings (with escapes) hide brackets. A scan from one opener also settles every
// opener of the same kind it meets outside a string (a scan starting there would follow the same string
// states), and reuses what earlier scans settled, so text full of unmatched openers costs no quadratic
// rescanning.
class CandidateFinder {
public:
    explicit CandidateFinder(std::string_view text) : text_(text) {
        constexpr std::string_view kOpeners = "{[";
        for (std::size_t p = text.find_first_of(kOpeners); p != std::string_view::npos;
             p = text.find_first_of(kOpeners, p + 1)) {
            openers_.push_back(p);
        }
        settled_.assign(openers_.size(), kUnknown);
    }

    const std::vector<std::size_t>& openers() const noexcept { return openers_; }

    // Byte length of the candidate starting at opener number k (through its closer), or 0 when none.
    std::size_t length(std::size_t k) {
        if (settled_[k] == kUnknown) scan(k);
        return settled_[k] == kNoCloser ? 0 : settled_[k];
    }

private:
    static constexpr std::size_t kUnknown = 0, kNoCloser = static_cast<std::size_t>(-1);

    void scan(std::size_t k) {
        const std::size_t from = openers_[k];
        const char open = text_[from];
        const char close = open == '{' ? '}' : ']';
        const std::size_t n = text_.size();
        pending_.clear();
        bool in_string = false;
        std::size_t next = k;  // the first opener number not yet passed
        for (std::size_t i = from; i < n; ++i) {
            const char c = text_[i];
            if (in_string) {
                if (c == '\\') {
                    ++i;  // the escaped character is skipped
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == open) {
                while (openers_[next] < i) ++next;
                const std::size_t known = settled_[next];
                if (known == kNoCloser) break;  // it never closes, so no opener still open here does
                if (known != kUnknown) {
                    // Its candidate is a balanced stretch: continue after its closer, at the same depth.
                    i += known - 1;
                    next = first_at_or_after(openers_, next, i + 1);
                    continue;
                }
                pending_.push_back(next);
            } else if (c == close) {
                const std::size_t j = pending_.back();
                pending_.pop_back();
                settled_[j] = i + 1 - openers_[j];
                if (pending_.empty()) return;
            }
        }
        for (const std::size_t j : pending_) settled_[j] = kNoCloser;
    }

    std::string_view text_;
    std::vector<std::size_t> openers_;  // positions of every '{' and '['
    std::vector<std::size_t> settled_;  // per opener: candidate length, kUnknown or kNoCloser
    std::vector<std::size_t> pending_;  // openers of the current scan still open, innermost last
};

// The repair pass into `out`. With DepthLimit, it gives up (returns false) as soon as brackets outside
// strings nest deeper than the strict reader allows, since the output could then never be valid JSON.
template <bool DepthLimit>
bool repair_into(std::string_view text, std::string& out) {
    out.reserve(text.size() + text.size() / 10);
    int depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        // Outside a string.
        const char* run = DepthLimit ? find_stop<'"', '\'', 'T', 'F', 'N', '{', '[', '}', ']'>(p, end)
                                     : find_stop<'"', '\'', 'T', 'F', 'N'>(p, end);
        out.append(p, static_cast<std::size_t>(run - p));
        p = run;
        if (p == end) return true;
        const char c = *p;
        if (DepthLimit && (c == '{' || c == '[' || c == '}' || c == ']')) {
            depth += c == '{' || c == '[' ? 1 : -1;
            if (depth > json::kMaxDepth) return false;
            out.push_back(c);
            ++p;
            continue;
        }
        if (c == 'T' || c == 'F' || c == 'N') {
            if (c == 'T' && starts_with(p, end, "True")) {
                out += "true";
                p += 4;
            } else if (c == 'F' && starts_with(p, end, "False")) {
                out += "false";
                p += 5;
            } else if (c == 'N' && starts_with(p, end, "None")) {
                out += "null";
                p += 4;
            } else {
                out.push_back(c);
                ++p;
            }
            continue;
        }
        out.push_back('"');
        ++p;
        if (c == '"') {
            // A string already in JSON form: copied verbatim, escapes included.
            for (;;) {
                run = find_stop<'"', '\\'>(p, end);
                out.append(p, static_cast<std::size_t>(run - p));
                p = run;
                if (p == end) return true;
                out.push_back(*p);
                if (*p++ == '"') break;
                if (p == end) return true;
                out.push_back(*p++);
            }
        } else {
            // A Python-style single-quoted string, rewritten with double quotes.
            for (;;) {
                run = find_stop<'\'', '"', '\\'>(p, end);
                out.append(p, static_cast<std::size_t>(run - p));
                p = run;
                if (p == end) return true;
                const char q = *p++;
                if (q == '\'') {
                    out.push_back('"');
                    break;
                }
                if (q == '"') {
                    out += "\\\"";
                    continue;
                }
                if (p == end) {
                    out.push_back('\\');
                    return true;
                }
                if (*p != '\'') out.push_back('\\');  // \' needs no escape between double quotes
                out.push_back(*p++);
            }
        }
    }
}

}  // namespace

bool is_valid_json(std::string_view text) noexcept { return json::is_valid_known_utf8(text); }

std::string repair_pass(std::string_view text) {
    std::string out;
    repair_into<false>(text, out);
    return out;
}

std::string repair(std::string_view text) {
    if (needs_no_repair(text)) return std::string(text);
    return repair_pass(text);
}

std::vector<Extracted> extract_objects(std::string_view text) {
    std::vector<Extracted> found;
    CandidateFinder finder(text);
    const std::vector<std::size_t>& openers = finder.openers();
    std::size_t k = 0;
    while (k < openers.size()) {
        const std::size_t p = openers[k];
        const std::size_t length = finder.length(k);
        if (length == 0) {
            ++k;
            continue;
        }
        const std::string_view candidate = text.substr(p, length);
        // Rejected candidates nest, so each check must stop early on deep nesting: the scalar check stops
        // at the first fault, and the repair pass gives up at a nesting the reader refuses. The repair
        // shortcut is left out: it only ever returns valid text unchanged, and this text is not valid.
        std::string accepted;
        if (json::is_valid_stop_early(candidate)) {
            accepted.assign(candidate);
        } else if (!repair_into<true>(candidate, accepted) || !json::is_valid_stop_early(accepted)) {
            ++k;  // nested openers are tried on their own
            continue;
        }
        if (found.empty()) found.reserve(8);
        found.emplace_back(p, p + length, std::move(accepted));
        k = first_at_or_after(openers, k, p + length);
    }
    return found;
}

}  // namespace ombrix::json_repair
