// Context fitting: which messages of a conversation to keep within a token budget, truncation of one long
// message around a marker, and a priority/age ranking of messages.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/context_fitter.hpp"
#include "platform/message.hpp"
#include "platform/result.hpp"
#include "platform/unicode.hpp"
#include "services/tokenizer.hpp"

namespace ombrix::context_fitter {

namespace {

constexpr std::string_view kTruncated = "\n[...truncated...]";

enum class Reason : unsigned char { UnknownStrategy, KeptTooLarge, FreedTooLarge, kCount };

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "unknown fit strategy '{}' (expected 'fifo', 'priority', or 'smart')",
    "the kept messages hold more than 18446744073709551615 tokens (total_tokens cannot carry it)",
    "the dropped messages hold more than 18446744073709551615 tokens (freed_tokens cannot carry it)",
}};

// Token sums: any number of 64-bit counts adds up without wrapping, so every answer whose own fields fit
// 64 bits comes out, however large the sums on the way.
using Wide = unsigned __int128;
constexpr Wide kMaxU64 = std::numeric_limits<std::uint64_t>::max();

Error unknown_strategy(std::string_view name) {
    return value_error(kReasonText.format(Reason::UnknownStrategy, {name}));
}

enum class Strategy { Fifo, Priority, Smart };

double score(const MessageSlot& s) noexcept {
    return double(s.priority) / 100.0 * 0.4 + double(s.recency) * 0.6;
}

// Highest score first, stable; a NaN score sorts last so the ordering stays a strict weak order. Scores
// are computed once per slot, not per comparison.
void sort_by_score(std::vector<const MessageSlot*>& slots) {
    std::vector<std::pair<double, const MessageSlot*>> keyed;
    keyed.reserve(slots.size());
    for (const MessageSlot* s : slots) {
        double v = score(*s);
        keyed.emplace_back(std::isnan(v) ? -std::numeric_limits<double>::infinity() : v, s);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) slots[i] = keyed[i].second;
}

// Keeps, in walking order, each candidate whose tokens still fit the remaining budget.
void keep_fitting(const std::vector<const MessageSlot*>& candidates, std::uint64_t remaining,
                  std::vector<std::uint64_t>& kept) {
    std::uint64_t used = 0;
    for (const MessageSlot* s : candidates) {
        // used <= remaining always holds, so the comparison cannot overflow.
        if (s->token_count <= remaining - used) {
            used += s->token_count;
            kept.push_back(s->index);
        }
    }
}

Wide token_sum(const std::vector<MessageSlot>& slots) {
    Wide total = 0;
    for (const MessageSlot& s : slots) total += s.token_count;
    return total;
}

// What is left of the budget after a sum already granted, or 0 when the sum exceeds it.
std::uint64_t left_after(std::uint64_t budget, Wide granted) {
    return granted >= budget ? 0 : budget - static_cast<std::uint64_t>(granted);
}

}  // namespace

Result<FitResult> fit_context(const std::vector<MessageSlot>& slots, std::uint64_t budget, std::string_view strategy_name,
                              bool preserve_system) {
    Strategy strategy;
    if (strategy_name == "fifo") strategy = Strategy::Fifo;
    else if (strategy_name == "priority") strategy = Strategy::Priority;
    else if (strategy_name == "smart") strategy = Strategy::Smart;
    else return unknown_strategy(strategy_name);

    FitResult out;
    if (slots.empty()) return out;
    const Wide total = token_sum(slots);
    if (total <= budget) {
        out.kept_indices.reserve(slots.size());
        for (const MessageSlot& s : slots) out.kept_indices.push_back(s.index);
        out.total_tokens = static_cast<std::uint64_t>(total);
        return out;
    }

    std::vector<std::uint64_t>& kept = out.kept_indices;
    std::vector<const MessageSlot*> candidates;
    candidates.reserve(slots.size());
    if (strategy == Strategy::Smart) {
        std::vector<std::uint64_t> must;
        for (const MessageSlot& s : slots)
            if (s.role == "system") must.push_back(s.index);
        for (const MessageSlot& s : slots)
            if (s.role == "user") {
                must.push_back(s.index);
                break;
            }
        must.push_back(slots.back().index);
        if (slots.size() >= 2) must.push_back(slots[slots.size() - 2].index);
        std::sort(must.begin(), must.end());
        must.erase(std::unique(must.begin(), must.end()), must.end());
        auto in_must = [&](std::uint64_t index) { return std::binary_search(must.begin(), must.end(), index); };
        Wide must_total = 0;
        for (const MessageSlot& s : slots)
            if (in_must(s.index)) must_total += s.token_count;
        kept = must;
        if (must_total < budget) {
            for (const MessageSlot& s : slots)
                if (!in_must(s.index)) candidates.push_back(&s);
            sort_by_score(candidates);
            keep_fitting(candidates, left_after(budget, must_total), kept);
        }
    } else {
        std::uint64_t remaining = budget;
        if (preserve_system) {
            Wide system_total = 0;
            for (const MessageSlot& s : slots) {
                if (s.role == "system") {
                    kept.push_back(s.index);
                    system_total += s.token_count;
                } else {
                    candidates.push_back(&s);
                }
            }
            remaining = left_after(budget, system_total);
        } else {
            for (const MessageSlot& s : slots) candidates.push_back(&s);
        }
        if (strategy == Strategy::Fifo) std::reverse(candidates.begin(), candidates.end());
        else sort_by_score(candidates);
        keep_fitting(candidates, remaining, kept);
    }
    std::sort(kept.begin(), kept.end());

    // The token count of the first slot carrying each index value: slots ordered by index, stably, put
    // that slot first in its run; the kept values are sorted too, so one merge walk pairs them up.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> firsts;
    firsts.reserve(slots.size());
    for (const MessageSlot& s : slots) firsts.emplace_back(s.index, s.token_count);
    std::stable_sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Wide kept_total = 0;
    std::size_t f = 0;
    for (std::uint64_t index : kept) {
        while (firsts[f].first < index) ++f;  // every kept value is some slot's index
        kept_total += firsts[f].second;
    }
    // Repeated index values can make the kept figure exceed the total; freed tokens then stay 0.
    const Wide freed = total > kept_total ? total - kept_total : 0;
    if (kept_total > kMaxU64) return overflow_error(kReasonText.format(Reason::KeptTooLarge));
    if (freed > kMaxU64) return overflow_error(kReasonText.format(Reason::FreedTooLarge));
    out.total_tokens = static_cast<std::uint64_t>(kept_total);
    out.dropped_count = slots.size() - kept.size();
    out.freed_tokens = static_cast<std::uint64_t>(freed);
    return out;
}

namespace {

// Whether the character at byte i is White_Space; len is its byte length either way.
inline bool white_space_at(const unsigned char* s, std::size_t i, std::size_t n, std::size_t& len) noexcept {
    const char* p = reinterpret_cast<const char*>(s + i);
    len = unicode::white_space_length(p, p + (n - i));
    if (len != 0) return true;
    len = unicode::utf8_length(s[i]);
    return false;
}

// Appends the first `limit` words of the text to out, one space between them. Written straight into out:
// a list of word ranges on the way would be a second buffer as large as the text.
void append_first_words(std::string_view text, std::uint64_t limit, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0, len = 0;
    for (std::uint64_t taken = 0; i < n && taken < limit; ++taken) {
        while (i < n && white_space_at(s, i, n, len)) i += len;
        if (i >= n) break;
        std::size_t b = i;
        while (i < n && !white_space_at(s, i, n, len)) i += len;
        if (taken) out.push_back(' ');
        out.append(text.substr(b, i - b));
    }
}

std::uint64_t tokens_of(std::uint64_t words) noexcept {
    return static_cast<std::uint64_t>((unsigned __int128)words * 13 / 10);
}

}  // namespace

std::string truncate_message(std::string_view content, std::uint64_t max_tokens, std::uint64_t preserve_lines) {
    const std::uint64_t words = tokenizer::count_words(content);
    if (max_tokens >= tokens_of(words)) return std::string(content);

    std::uint64_t line_count = 1;
    for (std::size_t nl = content.find('\n'); nl != std::string_view::npos; nl = content.find('\n', nl + 1))
        ++line_count;

    if (preserve_lines >= line_count / 2) {  // L <= 2p + 1, without overflowing 2p + 1
        const std::uint64_t keep = static_cast<std::uint64_t>((unsigned __int128)max_tokens * 10 / 13);
        if (keep >= words) return std::string(content);
        std::string out;
        out.reserve(content.size() + kTruncated.size());
        append_first_words(content, keep, out);
        out.append(kTruncated);
        return out;
    }

    // Sized from the count: a list grown by doubling takes fresh pages for each larger copy.
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(line_count));
    for (std::size_t start = 0;;) {
        std::size_t nl = content.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }

    // Words of the first k and last k lines, so each smaller p is judged without rebuilding the text; the
    // marker adds three words of its own.
    std::uint64_t p = preserve_lines;
    std::vector<std::uint64_t> head(p + 1, 0), tail(p + 1, 0);
    for (std::uint64_t k = 0; k < p; ++k) {
        head[k + 1] = head[k] + tokenizer::count_words(lines[k]);
        tail[k + 1] = tail[k] + tokenizer::count_words(lines[line_count - 1 - k]);
    }
    while (p >= 2 && max_tokens < tokens_of(head[p] + tail[p] + 3)) --p;

    std::string out;
    for (std::uint64_t k = 0; k < p; ++k) {
        if (k) out.push_back('\n');
        out.append(lines[k]);
    }
    out.append("\n[...truncated ").append(std::to_string(line_count - 2 * p)).append(" lines...]\n");
    for (std::uint64_t k = line_count - p; k < line_count; ++k) {
        if (k != line_count - p) out.push_back('\n');
        out.append(lines[k]);
    }
    return out;
}

std::vector<std::pair<std::uint64_t, double>> batch_score_messages(const std::vector<std::uint8_t>& priorities,
                                                                   const std::vector<double>& timestamps) {
    const std::size_t n = std::min(priorities.size(), timestamps.size());
    std::vector<std::pair<std::uint64_t, double>> out;
    if (n == 0) return out;
    double newest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(timestamps[i]) && timestamps[i] > newest) newest = timestamps[i];
    double max_age = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double age = newest - timestamps[i];
        if (!std::isnan(age) && age > max_age) max_age = age;
    }
    max_age = std::max(max_age, 1e-9);
    const float max_age32 = static_cast<float>(max_age);
    std::vector<float> scores(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float age = static_cast<float>(newest - timestamps[i]);
        const float ratio = age / max_age32;
        scores[i] = (1.0f - ratio) * 0.6f + (static_cast<float>(priorities[i]) / 100.0f) * 0.4f;
    }
    std::vector<std::uint64_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    auto key = [&](std::uint64_t i) {
        float v = scores[i];
        return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return key(a) > key(b); });
    out.reserve(n);
    for (std::uint64_t i : order) out.emplace_back(i, static_cast<double>(scores[i]));
    return out;
}

}  // namespace ombrix::context_fitter

