// Removing thinking blocks from streamed and complete model output.
#include "services/streaming_filter.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/message.hpp"
#include "platform/unicode.hpp"
#include "services/protocol.hpp"

namespace ombrix::streaming_filter {

namespace ac = ombrix::aho_corasick;

namespace {

// The opening markers sit at the even positions of kThinkingMarkers and the closing ones at the
// odd positions, so each set keeps marker order.
constexpr std::string_view kStartSet[3] = {kThinkingMarkers[0], kThinkingMarkers[2], kThinkingMarkers[4]};
constexpr std::string_view kEndSet[3] = {kThinkingMarkers[1], kThinkingMarkers[3], kThinkingMarkers[5]};
// Longest marker of each set, in characters: held-back tails are at most one character shorter.
constexpr std::size_t kStartMaxChars = 21;
constexpr std::size_t kEndMaxChars = 19;
// Reserved for the residual so that carrying a tail from chunk to chunk does not usually allocate.
constexpr std::size_t kResidualCapacity = 256;
// Byte budget for the content shown by chunk_result_repr.
constexpr std::size_t kReprMaxBytes = 50;

enum class Reason : unsigned char { ThinkingTooLong, kCount };

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "Thinking content exceeded {} chars",
}};

constexpr const char* kStateNormal = "normal";
constexpr const char* kStateThinking = "in_thinking";

// The automaton is returned by value, and build's result is consumed as an rvalue so that value()
// can move it out.
ac::Automaton build_markers(std::span<const std::string_view> set) {
    auto built = ac::Automaton::build(set);
    // Fixed, tiny literal sets: building cannot fail.
    return std::move(built).value();
}

// Byte length of the longest tail of r (at most max_chars - 1 characters) that is a proper prefix of a
// marker of the set, or 0. Works on whole characters so a held-back tail never splits one.
std::size_t partial_marker(std::string_view r, std::span<const std::string_view> set, std::size_t max_chars) {
    // Sized by kStartMaxChars, the larger limit, so the same buffer serves both sets; each call
    // stores at most max_chars - 1 offsets.
    std::size_t starts[kStartMaxChars];
    std::size_t count = 0;
    std::size_t pos = r.size();
    while (count < max_chars - 1 && pos > 0) {
        pos = unicode::char_start(r, pos - 1);
        starts[count++] = pos;
    }
    // Walks from the longest tail to the shortest, so the first hit is the longest partial marker.
    // For example, r = "ab<thi" with "<think>" in the set returns 4, the byte length of "<thi".
    for (std::size_t i = count; i >= 1; --i) {
        const std::string_view tail = r.substr(starts[i - 1]);
        if (tail[0] != '<') continue;  // every marker starts with '<'
        for (std::string_view marker : set)
            if (tail.size() < marker.size() && marker.starts_with(tail)) return tail.size();
    }
    return 0;
}

}  // namespace

const ac::Automaton& start_markers() {
    // A function-local static is initialised once even under concurrent first calls, which makes
    // these accessors usable from any thread.
    static const ac::Automaton a = build_markers(kStartSet);
    return a;
}
const ac::Automaton& end_markers() {
    static const ac::Automaton a = build_markers(kEndSet);
    return a;
}
const ac::Automaton& inline_markers() {
    static const ac::Automaton a = build_markers(kThinkingMarkers);
    return a;
}

// ---- streaming ---------------------------------------------------------------------------------------------

FilterState make_filter(bool suppress_thinking, std::uint64_t max_thinking_content) {
    FilterState st;
    st.suppress_thinking = suppress_thinking;
    st.max_thinking_content = max_thinking_content;
    st.residual.reserve(kResidualCapacity);
    return st;
}

// Text held back by the previous call is put in front of this chunk. The joined copy is built only
// when something was held back; otherwise x views the chunk directly.
ChunkResult process_chunk(FilterState& st, std::string_view chunk) {
    std::string joined;
    std::string_view x = chunk;
    if (!st.residual.empty()) {
        joined.reserve(st.residual.size() + chunk.size());
        joined.append(st.residual).append(chunk);
        st.residual.clear();
        x = joined;
    }
    ChunkResult r;
    r.content.reserve(x.size());
    std::size_t p = 0;
    while (p < x.size()) {
        if (!st.in_thinking) {
            // Text before a start marker is always emitted, and the marker itself is dropped.
            if (auto m = start_markers().find(x, p)) {
                r.content.append(x.substr(p, m->start - p));
                st.in_thinking = true;
                r.entering_thinking = true;
                p = m->end;
                continue;
            }
            // With no full start marker left, everything is emitted except a tail that could begin
            // a start marker, and that tail waits in the residual. For example, "hi <th" emits "hi
            // " and keeps "<th".
            const std::string_view rest = x.substr(p);
            const std::size_t k = partial_marker(rest, kStartSet, kStartMaxChars);
            r.content.append(rest.substr(0, rest.size() - k));
            st.residual.assign(rest.substr(rest.size() - k));
            break;
        }
        if (auto m = end_markers().find(x, p)) {
            // thinking_length counts bytes of thinking text with markers excluded, accumulated
            // across chunks until reset.
            st.thinking_length += m->start - p;
            // Exceeding the limit only sets abort and its reason; the chunk is still filtered to
            // the end.
            if (st.thinking_length > st.max_thinking_content) {
                st.abort = true;
                st.abort_reason = kReasonText.format(Reason::ThinkingTooLong, {st.max_thinking_content});
            }
            // The thinking text is emitted or dropped according to suppress_thinking, and the end
            // marker is always dropped.
            if (!st.suppress_thinking) r.content.append(x.substr(p, m->start - p));
            st.in_thinking = false;
            r.exiting_thinking = true;
            p = m->end;
            continue;
        }
        const std::string_view rest = x.substr(p);
        const std::size_t k = partial_marker(rest, kEndSet, kEndMaxChars);
        // Held-back bytes are not counted yet; they are counted when a later chunk or flush
        // resolves them.
        st.thinking_length += rest.size() - k;
        if (!st.suppress_thinking) r.content.append(rest.substr(0, rest.size() - k));
        st.residual.assign(rest.substr(rest.size() - k));
        break;
    }
    r.is_thinking = st.in_thinking;
    r.state_changed = r.entering_thinking || r.exiting_thinking;
    return r;
}

// In normal state the held-back tail is ordinary text. In thinking state it is counted as thinking
// and emitted unless suppressed. in_thinking is left unchanged, and the limit is not checked here.
ChunkResult flush(FilterState& st) {
    ChunkResult r;
    r.is_thinking = st.in_thinking;
    if (st.in_thinking) {
        st.thinking_length += st.residual.size();
        if (!st.suppress_thinking) r.content = st.residual;
    } else {
        r.content = st.residual;
    }
    st.residual.clear();
    return r;
}

// The suppress_thinking and max_thinking_content settings survive; only per-response state is
// cleared.
void reset(FilterState& st) {
    st.in_thinking = false;
    st.abort = false;
    st.abort_reason.reset();
    st.thinking_length = 0;
    st.residual.clear();
}

const char* state_name(const FilterState& st) { return st.in_thinking ? kStateThinking : kStateNormal; }

std::string chunk_result_repr(const ChunkResult& r) {
    std::string_view shown = r.content;
    const bool cut = shown.size() > kReprMaxBytes;
    // The cut lands on a character start at or before byte 50, so the quoted text never ends in a
    // broken character.
    if (cut) shown = shown.substr(0, unicode::char_start(shown, kReprMaxBytes));
    std::string out = "StreamingChunkResult(content=";
    protocol::append_quoted(out, shown);
    // The ellipsis goes one character before the end, ahead of the last character append_quoted
    // wrote.
    if (cut) out.insert(out.size() - 1, "...");
    out += ", is_thinking=";
    out += r.is_thinking ? "true" : "false";
    out += ", entering=";
    out += r.entering_thinking ? "true" : "false";
    out += ", exiting=";
    out += r.exiting_thinking ? "true" : "false";
    out += ")";
    return out;
}

// ---- complete texts ----------------------------------------------------------------------------------------

std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> find_thinking_tokens(std::string_view content) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
    inline_markers().for_each_match(content,
                                    [&](const ac::Match& m) { out.emplace_back(m.start, m.end, m.pattern); });
    return out;
}

std::string strip_thinking_tokens(std::string_view content) {
    std::string out;
    out.reserve(content.size());
    std::size_t copied = 0;
    // copied is the end of the last marker removed, and each gap from copied to the next match
    // start is kept.
    inline_markers().for_each_match(content, [&](const ac::Match& m) {
        out.append(content.substr(copied, m.start - copied));
        copied = m.end;
    });
    out.append(content.substr(copied));
    return out;
}

bool contains_thinking_tokens(std::string_view content) { return inline_markers().is_match(content); }

std::pair<std::string, std::string> extract_thinking_content(std::string_view content) {
    std::string main_part, thinking;
    main_part.reserve(content.size());
    // Thinking text is guessed at about a quarter of the input for the reservation.
    if (content.size() >= 4) thinking.reserve(content.size() / 4);
    std::size_t p = 0;
    bool in_thinking = false;
    while (p < content.size()) {
        // The search alternates between the two automata: outside thinking it looks for a start
        // marker, inside for an end marker. A start marker with no end sends all later text to the
        // thinking part, and an end marker seen outside thinking stays in the main part.
        const ac::Automaton& a = in_thinking ? end_markers() : start_markers();
        std::string& dest = in_thinking ? thinking : main_part;
        auto m = a.find(content, p);
        if (!m) {
            dest.append(content.substr(p));
            break;
        }
        dest.append(content.substr(p, m->start - p));
        p = m->end;
        in_thinking = !in_thinking;
    }
    return {std::move(main_part), std::move(thinking)};
}

}  // namespace ombrix::streaming_filter
