// The tree builder: rapidyaml's events for one document into a Tree (contract in yaml_loader.hpp).
//
// Open containers sit on an explicit stack, so input depth never drives native recursion; a 513th level stops
// at kMaxDepth and alias bombs at kMaxAliasNodes, both as "Invalid YAML". An alias shares its anchored node's
// index, so the tree is a DAG that the conversion expands again at each use. Every node carries a structural
// hash (equal values, equal hashes) so that each mapping checks its keys for repeats as it closes.
// validate() walks the same events with the same checks but builds only what a later check reads again.
//
// Thread-safety: a Builder is one call's own; nothing is shared.

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <c4/yml/extra/event_handler_ints.hpp>
#include <c4/yml/parse_engine.def.hpp>

#include "platform/hash.hpp"

#include "platform/result.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/unicode.hpp"
#include "services/yaml_errors.hpp"
#include "services/yaml_loader.hpp"
#include "services/yaml_resolver.hpp"

namespace ombrix::yaml_loader {

namespace {

// ---------------------------------------------------------------------------------------------------
// Structural hashing and equality, for duplicate keys

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdULL;
}

[[gnu::always_inline]] inline std::uint64_t scalar_hash(const Tree& tree, const Node& n) {
    std::uint64_t h = static_cast<std::uint64_t>(n.kind) + 1;
    switch (n.kind) {
        case Kind::Null: return h;
        case Kind::Bool: return mix(h, n.flag);
        case Kind::Int:
        case Kind::UInt: return mix(h, n.u);
        case Kind::Float: return std::isnan(n.f) ? mix(h, 0x7ff8) : mix(h, std::bit_cast<std::uint64_t>(n.f + 0.0));
        case Kind::Str: {
            std::string_view s = tree.str(n);
            return mix(h, hash::xxh3_64(s));
        }
        default: return h;
    }
}

bool scalar_equal(const Tree& tree, const Node& a, const Node& b) {
    switch (a.kind) {
        case Kind::Null: return true;
        case Kind::Bool: return a.flag == b.flag;
        case Kind::Int:
        case Kind::UInt: return a.u == b.u;
        case Kind::Float: return a.f == b.f || (std::isnan(a.f) && std::isnan(b.f));
        case Kind::Str: return tree.str(a) == tree.str(b);
        default: return false;
    }
}

// Deep equality over the DAG, with an explicit stack.
bool deep_equal(const Tree& tree, std::uint32_t a, std::uint32_t b, std::vector<std::pair<std::uint32_t, std::uint32_t>>& stack) {
    stack.clear();
    stack.emplace_back(a, b);
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        if (x == y) continue;
        const Node& nx = tree.nodes[x];
        const Node& ny = tree.nodes[y];
        if (nx.kind != ny.kind || nx.hash != ny.hash) return false;
        if (nx.kind == Kind::Seq || nx.kind == Kind::Map) {
            if (nx.count != ny.count) return false;
            const std::uint32_t* cx = tree.children(nx);
            const std::uint32_t* cy = tree.children(ny);
            for (std::uint32_t k = 0; k < nx.count; ++k) stack.emplace_back(cx[k], cy[k]);
        } else if (!scalar_equal(tree, nx, ny)) {
            return false;
        }
    }
    return true;
}


// ---------------------------------------------------------------------------------------------------
// Tree builder over rapidyaml's integer events

namespace ievt = c4::yml::extra::ievt;

// rapidyaml reports every failure through its callbacks, which must not return: ours throw this, the parse
// unwinds, and the text becomes the "Invalid YAML" message. Nothing is printed and nothing aborts.
struct ParseFailure {
    std::string problem;
    std::size_t offset = c4::yml::npos;  // byte offset into the text, when the parser gives one
};

[[noreturn]] void fail_basic(c4::csubstr msg, const c4::yml::ErrorDataBasic& data, void*) {
    throw ParseFailure{std::string(msg.str, msg.len), data.location.offset};
}
[[noreturn]] void fail_parse(c4::csubstr msg, const c4::yml::ErrorDataParse& data, void*) {
    throw ParseFailure{std::string(msg.str, msg.len), data.ymlloc.offset};
}
[[noreturn]] void fail_visit(c4::csubstr msg, const c4::yml::ErrorDataVisit&, void*) {
    throw ParseFailure{std::string(msg.str, msg.len)};
}

c4::yml::Callbacks throwing_callbacks() {
    c4::yml::Callbacks cb = c4::yml::get_callbacks();
    cb.m_user_data = nullptr;
    cb.m_error_basic = fail_basic;
    cb.m_error_parse = fail_parse;
    cb.m_error_visit = fail_visit;
    return cb;
}

// The parser keeps one state per open container: an input of ten million openers would take gigabytes before
// the tree's own depth check saw it. This handler stops the parse a few levels past kMaxDepth (the document and
// stream take levels too); the tree keeps the exact limit.
struct TooDeep {
    std::size_t offset;
};

struct DepthLimitedHandler : c4::yml::extra::EventHandlerInts {
    using EventHandlerInts::EventHandlerInts;

    void guard() {
        if (m_stack.size() > kMaxDepth + 4) throw TooDeep{m_curr->pos.offset};
    }
    void begin_map_key_flow() { guard(), EventHandlerInts::begin_map_key_flow(); }
    void begin_map_key_block() { guard(), EventHandlerInts::begin_map_key_block(); }
    void begin_map_val_flow() { guard(), EventHandlerInts::begin_map_val_flow(); }
    void begin_map_val_block() { guard(), EventHandlerInts::begin_map_val_block(); }
    void begin_seq_key_flow() { guard(), EventHandlerInts::begin_seq_key_flow(); }
    void begin_seq_key_block() { guard(), EventHandlerInts::begin_seq_key_block(); }
    void begin_seq_val_flow() { guard(), EventHandlerInts::begin_seq_val_flow(); }
    void begin_seq_val_block() { guard(), EventHandlerInts::begin_seq_val_block(); }
    void actually_val_is_first_key_of_new_map_flow() {
        guard(), EventHandlerInts::actually_val_is_first_key_of_new_map_flow();
    }
    void actually_val_is_first_key_of_new_map_block() {
        guard(), EventHandlerInts::actually_val_is_first_key_of_new_map_block();
    }
};

}  // namespace
}  // namespace ombrix::yaml_loader

// The parser keeps at most two pending tags and two pending anchors (one for a key, one for its value) and
// only asserts that a third never comes, which release builds do not check: a third would be written past
// the end. These are its own three ways of storing one, with the bound enforced as a parse error.
namespace c4::yml {

using ombrix::yaml_loader::DepthLimitedHandler;

template <>
void ParseEngine<DepthLimitedHandler>::_add_annotation(Annotation* dst, csubstr str, size_t indentation, size_t line,
                                                       csubstr orig) {
    if (dst->num_entries >= C4_COUNTOF(dst->annotations))
        _RYML_ERR_PARSE_(m_evt_handler->m_stack.m_callbacks, m_evt_handler->m_curr->pos, "too many tags or anchors");
    if (dst->num_entries && dst->annotations[0].line == line)
        _RYML_ERR_PARSE_(m_evt_handler->m_stack.m_callbacks, m_evt_handler->m_curr->pos, "parse error");
    dst->annotations[dst->num_entries].str = str;
    dst->annotations[dst->num_entries].indentation = indentation;
    dst->annotations[dst->num_entries].line = line;
    dst->annotations[dst->num_entries].orig = orig;
    ++dst->num_entries;
}

template <>
void ParseEngine<DepthLimitedHandler>::_add_annotation(Annotation* dst, csubstr str, size_t indentation, size_t line) {
    _add_annotation(dst, str, indentation, line, csubstr{});
}

template <>
void ParseEngine<DepthLimitedHandler>::_add_annotation(Annotation* dst, csubstr str) {
    if (dst->num_entries >= C4_COUNTOF(dst->annotations))
        _RYML_ERR_PARSE_(m_evt_handler->m_stack.m_callbacks, m_evt_handler->m_curr->pos, "too many tags or anchors");
    dst->annotations[dst->num_entries].str = str;
    dst->annotations[dst->num_entries].indentation = {};
    dst->annotations[dst->num_entries].line = {};
    dst->annotations[dst->num_entries].orig = {};
    ++dst->num_entries;
}

}  // namespace c4::yml

namespace ombrix::yaml_loader {
namespace {

// 1-based line and column of byte offsets met in increasing order, with one pass over the text. LF, CR LF and
// a CR of its own each end a line; a text without CR takes the memchr path.
class Positions {
public:
    explicit Positions(std::string_view text)
        : text_(text), has_cr_(text.find('\r') != std::string_view::npos) {}
    void advance(std::size_t offset) {
        if (offset <= at_ || offset > text_.size()) return;
        const char* base = text_.data();
        if (has_cr_) [[unlikely]] {
            for (std::size_t i = at_; i < offset; ++i) {
                const char c = base[i];
                if (c == '\n' || (c == '\r' && (i + 1 == text_.size() || base[i + 1] != '\n'))) {
                    ++line_;
                    line_start_ = i + 1;
                }
            }
        } else {
            const char* p = base + at_;
            const char* end = base + offset;
            while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                p = static_cast<const char*>(nl) + 1;
                ++line_;
                line_start_ = static_cast<std::size_t>(p - base);
            }
        }
        at_ = offset;
    }
    std::uint32_t line() const { return line_; }
    std::uint32_t column() const { return static_cast<std::uint32_t>(at_ - line_start_ + 1); }

private:
    std::string_view text_;
    bool has_cr_;
    std::size_t at_ = 0, line_start_ = 0;
    std::uint32_t line_ = 1;
};

// 1-based line and column of a byte offset, for messages.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    Positions positions(text);
    positions.advance(std::min(offset, text.size()));
    return {positions.line(), positions.column()};
}

Error invalid(Reason reason, std::initializer_list<message::Arg> args = {}) {
    return value_error(kReasonText.format(reason, args));
}

// The parser's description with the 1-based line and column of the byte it stopped at.
Error parser_error(const ParseFailure& f, std::string_view text) {
    std::string_view problem = f.problem;
    if (problem.empty()) problem = kReasonText[Reason::UnknownProblem];
    if (f.offset == c4::yml::npos || f.offset > text.size()) return invalid(Reason::OtherProblem, {problem});
    auto [line, column] = line_column(text, f.offset);
    return invalid(Reason::ParserProblem, {problem, line, column});
}

// Offset of the first character YAML does not allow in a stream (C0 controls other than tab, LF and CR, DEL,
// C1 controls other than NEL, U+FFFE and U+FFFF), or npos. The parser itself lets them through; they may only be
// written as escapes. Blocks of 64 bytes are screened for the bytes that can start one (about 0.16 ms a MB), and
// only a block that has one is looked at byte by byte.
std::size_t first_unprintable(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    auto suspect = [](unsigned char c) {
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || c == 0xC2 || c == 0xEF;
    };
    for (std::size_t block = 0; block < n; block += 64) {
        const std::size_t end = std::min(n, block + 64);
        if (end - block == 64) {
            // Branch-free over a whole block so that it vectorises; the text's usual bytes leave acc at zero.
            unsigned char acc = 0;
            for (std::size_t j = 0; j < 64; ++j) {
                const unsigned char c = p[block + j];
                acc |= static_cast<unsigned char>(((c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r')) |
                                                  (c == 0x7F) | (c == 0xC2) | (c == 0xEF));
            }
            if (!acc) [[likely]] continue;
        }
        for (std::size_t i = block; i < end; ++i) {
            const unsigned char c = p[i];
            if (!suspect(c)) continue;
            if (c == 0xC2) {  // U+0080..U+009F are C1 controls; U+0085 (NEL) is a line break
                if (i + 1 < n && p[i + 1] < 0xA0 && p[i + 1] != 0x85) return i;
            } else if (c == 0xEF) {  // U+FFFE and U+FFFF are not characters
                if (i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return i;
            } else {
                return i;
            }
        }
    }
    return std::string_view::npos;
}

// A CR not followed by LF is a line break of its own in YAML, as CR LF is; the parser only knows LF and CR LF,
// so such a CR becomes LF in the parse copy. Content is unchanged by this: every line break in a scalar reads
// as LF, and offsets stay those of the original text.
void lone_carriage_returns_to_line_feeds(std::string& copy) {
    for (std::size_t i = copy.find('\r'); i != std::string::npos; i = copy.find('\r', i + 1))
        if (i + 1 == copy.size() || copy[i + 1] != '\n') copy[i] = '\n';
}

// Per-thread buffers for the parse: the text's copy (parsed in place), the events and the arena for scalars
// that grow when unescaped. Capacity is kept between calls, except what only a huge document needed.
struct Buffers {
    std::string source;
    std::unique_ptr<ievt::DataType[]> events;
    std::size_t events_cap = 0;
    std::string arena;

    void ensure_events(std::size_t n) {
        if (n <= events_cap) return;
        events.reset(new ievt::DataType[n]);
        events_cap = n;
    }
    void trim() {
        constexpr std::size_t kKeep = std::size_t{1} << 22;
        if (events_cap > kKeep) {
            events.reset();
            events_cap = 0;
        }
        if (source.capacity() > kKeep) std::string().swap(source);
        if (arena.capacity() > kKeep) std::string().swap(arena);
    }
};

struct Frame {
    Kind kind;
    bool kept;  // built as a node of the tree (always, unless only checking)
    std::size_t child_start;
    std::uint32_t line, column;
    std::string_view anchor;  // empty when the node has none
};

constexpr std::int64_t kInProgress = -1;

// A checking walk (kCheckOnly) refuses exactly what the building walk refuses, but builds only the nodes
// that a check can look at again: mapping keys (compared for repeats), anchored nodes (compared or counted
// again through their aliases) and everything inside either. Any other value is checked where it stands
// (its escapes, its tag) and enters its parent as a placeholder that nothing reads; it is not resolved,
// hashed or copied, and no positions are counted, since a check reports no message.
template <bool kCheckOnly>
class Builder {
public:
    explicit Builder(std::string_view text) : text_(text), pos_(text) {}

    Result<Tree> run() {
        // Offsets in the events are 32-bit.
        if (text_.size() >= static_cast<std::size_t>(std::numeric_limits<ievt::DataType>::max() / 4))
            return invalid(Reason::TooLarge);
        thread_local Buffers buffers;
        Buffers& b = buffers;
        struct Trim {
            Buffers& b;
            ~Trim() { b.trim(); }
        } trim{b};
        // About one event slot per two bytes is more than real documents use; a shape that needs more is parsed
        // again with the size the first pass counted.
        std::size_t want_events = text_.size() / 2 + 64;
        std::size_t want_arena = text_.size() / 8 + 256;
        c4::yml::Callbacks callbacks = throwing_callbacks();
        // A few of the parser's checks report through the process-wide callbacks rather than the parser's own,
        // and the default ones print and abort: this library's copy of the parser gets ours there too, once.
        static const bool global_installed = (c4::yml::set_callbacks(callbacks), true);
        (void)global_installed;
        if (std::size_t bad = first_unprintable(text_); bad != std::string_view::npos) [[unlikely]] {
            auto [line, column] = line_column(text_, bad);
            return invalid(Reason::NotPrintable, {line, column});
        }
        int events = 0;
        for (int attempt = 0;; ++attempt) {
            b.ensure_events(want_events);
            // The handler ORs flags into slots and, when it turns a flow mapping into a key, moves events over
            // slots it has not written: a slot left from an earlier document would leak into this one.
            std::fill_n(b.events.get(), want_events, 0);
            b.source.assign(text_);
            if (text_.find('\r') != std::string_view::npos) lone_carriage_returns_to_line_feeds(b.source);
            b.arena.resize(std::max(b.arena.size(), want_arena));
            DepthLimitedHandler handler(callbacks);
            c4::substr src(b.source.data(), b.source.size());
            handler.reset(src, c4::substr(b.arena.data(), b.arena.size()), b.events.get(),
                          static_cast<ievt::DataType>(want_events));
            // Tags are resolved here, in the walk: the parser's own resolution keeps a sorted cache that
            // inserts in the middle, quadratic in the number of distinct tags.
            c4::yml::ParserOptions options;
            c4::yml::ParseEngine<DepthLimitedHandler> parser(&handler, options);
            try {
                parser.parse_in_place_ev({}, src);
            } catch (const ParseFailure& f) {
                return parser_error(f, text_);
            } catch (const TooDeep& f) {
                auto [line, column] = line_column(text_, f.offset);
                return invalid(Reason::TooDeep, {kMaxDepth, line, column});
            }
            if (handler.fits_buffers()) {
                events = handler.required_size_events();
                break;
            }
            if (attempt > 0) return invalid(Reason::TooLarge);
            want_events = static_cast<std::size_t>(handler.required_size_events()) + 4;
            want_arena = handler.required_size_arena() + 1;
        }
        reserve_for_input();
        return walk(b.events.get(), events, std::string_view(b.source), std::string_view(b.arena));
    }

private:
    // Kept out of run(): inlined there, it leaves the compiler too little room to inline the per-node helpers.
    [[gnu::noinline]] Result<Tree> walk(const ievt::DataType* ev, int count, std::string_view src, std::string_view arena) {
        int documents = 0;
        std::string_view anchor, tag, handle;
        bool has_tag = false;
        for (int i = 0; i < count;) {
            const ievt::DataType e = ev[i];
            std::string_view str;
            if (e & ievt::WSTR) {
                if (i + 2 >= count) return invalid(Reason::BadEvents);
                const auto off = static_cast<std::size_t>(ev[i + 1]);
                const auto len = static_cast<std::size_t>(ev[i + 2]);
                const std::string_view region = (e & ievt::AREN) ? arena : src;
                // The parser has been seen to misplace an event when it turns a flow mapping into a key: a flag
                // word then reads as an offset. Such a stream is refused rather than trusted.
                if (ev[i + 1] < 0 || ev[i + 2] < 0 || off > region.size() || len > region.size() - off)
                    return invalid(Reason::BadEvents);
                if (e & ievt::AREN) {
                    str = arena.substr(off, len);
                } else {
                    str = src.substr(off, len);
                    // An alias's name follows its '*', which is where the alias stands.
                    if constexpr (!kCheckOnly) pos_.advance((e & ievt::ALIA) && off > 0 ? off - 1 : off);
                }
                i += 3;
            } else {
                i += 1;
            }
            if (e & ievt::SCLR) {
                if (auto err = on_scalar(str, e, has_tag ? std::optional(tag) : std::nullopt, anchor))
                    return std::move(*err);
                anchor = {};
                has_tag = false;
            } else if (e & ievt::ALIA) {
                if (auto err = on_alias(str)) return std::move(*err);
            } else if (e & ievt::ANCH) {
                anchor = str;
            } else if (e & ievt::TAG_) {
                if (auto err = resolve_tag(str)) return std::move(*err);
                tag = tag_;
                has_tag = true;
            } else if (e & ievt::TAGH) {
                handle = str;
            } else if (e & ievt::TAGP) {
                directives_.emplace_back(handle, str);
            } else if (e & ievt::BEG_) {
                if (e & (ievt::SEQ_ | ievt::MAP_)) {
                    if (auto err = on_open((e & ievt::MAP_) != 0, anchor)) return std::move(*err);
                    anchor = {};
                    has_tag = false;
                } else if ((e & ievt::DOC_) && ++documents > 1) {
                    return invalid(Reason::SeveralDocuments, {pos_.line(), pos_.column()});
                }
            } else if ((e & ievt::END_) && (e & (ievt::SEQ_ | ievt::MAP_))) {
                if (auto err = on_close()) return std::move(*err);
            }
        }
        return std::move(tree_);
    }

    // Room for about one node per eight input bytes (denser than real documents get), so that the tree's arrays
    // do not copy themselves while growing; capacity left untouched costs address space only. Capped, so that a
    // huge input reserves no more than a large document needs.
    void reserve_for_input() {
        constexpr std::size_t kMaxReservedNodes = std::size_t{1} << 20;
        const std::size_t nodes = std::min(text_.size() / 8 + 16, kMaxReservedNodes);
        tree_.nodes.reserve(nodes);
        tree_.links.reserve(nodes);
        children_.reserve(std::min<std::size_t>(nodes, 4096));
        tree_.text.reserve(std::min(text_.size(), 8 * kMaxReservedNodes));
    }

    std::optional<Error> on_alias(std::string_view name) {
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return invalid(Reason::UnknownAnchor, {name, pos_.line(), pos_.column()});
        if (it->second == kInProgress) return invalid(Reason::RecursiveAlias, {name, pos_.line(), pos_.column()});
        auto idx = static_cast<std::uint32_t>(it->second);
        alias_nodes_ += tree_.nodes[idx].expanded;
        if (alias_nodes_ > kMaxAliasNodes)
            return invalid(Reason::AliasBomb, {kMaxAliasNodes, pos_.line(), pos_.column()});
        add_child(idx);
        return std::nullopt;
    }

    // Whether the next node of the current container (or the root) is built: always when building; when only
    // checking, for keys, anchored nodes and whatever lies inside a built node.
    bool keeps(std::string_view anchor) const {
        if constexpr (!kCheckOnly) return true;
        if (!anchor.empty()) return true;
        if (frames_.empty()) return false;
        const Frame& f = frames_.back();
        return f.kept || (f.kind == Kind::Map && (children_.size() - f.child_start) % 2 == 0);
    }

    // A value no check looks at again: its escapes and its tag are checked, and nothing is built.
    std::optional<Error> check_scalar(std::string_view value, ievt::DataType e, std::optional<std::string_view> written_tag) {
        if ((e & ievt::DQUO) && !unicode::is_valid_utf8(value))
            return invalid(Reason::BadEscape, {pos_.line(), pos_.column()});
        CoreTag tag = written_tag ? core_tag(*written_tag) : CoreTag::None;
        if (tag != CoreTag::None && tag != CoreTag::Str) {
            Node scratch;
            if (!resolve_tagged(tag, value, scratch))
                return invalid(Reason::BadTaggedValue, {core_tag_name(tag), value, pos_.line(), pos_.column()});
        }
        add_child(kPlaceholder);
        return std::nullopt;
    }

    std::optional<Error> on_scalar(std::string_view value, ievt::DataType e, std::optional<std::string_view> written_tag,
                                   std::string_view anchor) {
        if (!keeps(anchor)) return check_scalar(value, e, written_tag);
        Node node;
        node.line = pos_.line();
        node.column = pos_.column();
        // The text is UTF-8, so only escapes can break it: the parser encodes "\ud800" as the three bytes
        // of a surrogate, which no str can hold.
        if ((e & ievt::DQUO) && !unicode::is_valid_utf8(value))
            return invalid(Reason::BadEscape, {node.line, node.column});
        bool resolved = false;
        CoreTag tag = written_tag ? core_tag(*written_tag) : CoreTag::None;
        if (tag != CoreTag::None && tag != CoreTag::Str) {
            if (!resolve_tagged(tag, value, node))
                return invalid(Reason::BadTaggedValue, {core_tag_name(tag), value, node.line, node.column});
            resolved = true;
        } else if (tag == CoreTag::None && (e & ievt::PLAI) && !(written_tag && non_specific(*written_tag))) {
            resolved = resolve_plain(value, node);
        }
        if (!resolved) {
            node.kind = Kind::Str;
            node.first = tree_.text.size();
            node.len = value.size();
            tree_.text.append(value);
        }
        node.hash = scalar_hash(tree_, node);
        return push_node(node, anchor);
    }

    // The full tag a written one stands for, into tag_: "!!int" is "tag:yaml.org,2002:int" unless a %TAG
    // directive gives "!!" another prefix, "!name!x" needs a directive for "!name!", "!x" keeps its "!" unless
    // one is given, "!<...>" is verbatim and "!" alone is the non-specific tag.
    std::optional<Error> resolve_tag(std::string_view t) {
        if (t.size() >= 2 && t.front() == '<' && t.back() == '>') {
            tag_.assign(t.substr(1, t.size() - 2));
            return std::nullopt;
        }
        if (t.size() <= 1) {
            tag_.assign(t);
            return std::nullopt;
        }
        std::string_view handle = "!", suffix = t.substr(1);
        if (t[1] == '!') {
            handle = "!!";
            suffix = t.substr(2);
        } else if (std::size_t j = t.find('!', 1); j != std::string_view::npos) {
            handle = t.substr(0, j + 1);
            suffix = t.substr(j + 1);
        }
        std::optional<std::string_view> prefix;
        for (const auto& [h, p] : directives_)
            if (h == handle) prefix = p;
        if (!prefix) {
            if (handle == "!!") prefix = "tag:yaml.org,2002:";
            else if (handle == "!") prefix = "!";
            else return invalid(Reason::UnknownTagHandle, {handle, pos_.line(), pos_.column()});
        }
        tag_.assign(*prefix).append(suffix);
        return std::nullopt;
    }

    std::optional<Error> on_open(bool is_map, std::string_view anchor) {
        if (frames_.size() >= kMaxDepth) return invalid(Reason::TooDeep, {kMaxDepth, pos_.line(), pos_.column()});
        Frame f{is_map ? Kind::Map : Kind::Seq, keeps(anchor), children_.size(), pos_.line(), pos_.column(), anchor};
        if (!anchor.empty()) anchors_[anchor] = kInProgress;
        frames_.push_back(f);
        return std::nullopt;
    }

    std::optional<Error> on_close() {
        Frame f = frames_.back();
        frames_.pop_back();
        if constexpr (kCheckOnly) {
            if (!f.kept) return close_unkept(f);
        }
        Node node;
        node.kind = f.kind;
        node.line = f.line;
        node.column = f.column;
        std::size_t n = children_.size() - f.child_start;
        if (n > std::numeric_limits<std::uint32_t>::max()) return invalid(Reason::TooLarge);
        // Keys and values alternate; the parser has been seen to close a mapping on a key, after a complex key
        // and a control character, and every reader of the tree takes entries in pairs.
        if (f.kind == Kind::Map && n % 2 != 0) return invalid(Reason::KeyWithoutValue, {f.line, f.column});
        node.count = static_cast<std::uint32_t>(n);
        node.first = tree_.links.size();
        tree_.links.insert(tree_.links.end(), children_.begin() + static_cast<std::ptrdiff_t>(f.child_start),
                           children_.end());
        children_.resize(f.child_start);
        std::uint64_t h = static_cast<std::uint64_t>(node.kind) + 1;
        std::uint64_t expanded = 1;
        const std::uint32_t* c = tree_.links.data() + node.first;
        for (std::size_t k = 0; k < n; ++k) {
            const Node& child = tree_.nodes[c[k]];
            h = mix(h, child.hash);
            expanded += child.expanded;
            expanded = std::min<std::uint64_t>(expanded, std::numeric_limits<std::uint32_t>::max());
        }
        node.hash = mix(h, n);
        node.expanded = static_cast<std::uint32_t>(expanded);
        if (node.kind == Kind::Map) {
            if (auto err = check_duplicates(tree_.links.data() + node.first, node.count)) return err;
        }
        return push_node(node, f.anchor);
    }

    // A container that is not built: its entries pair up and its keys (built) do not repeat.
    std::optional<Error> close_unkept(const Frame& f) {
        const std::size_t n = children_.size() - f.child_start;
        if (n > std::numeric_limits<std::uint32_t>::max()) return invalid(Reason::TooLarge);
        if (f.kind == Kind::Map) {
            if (n % 2 != 0) return invalid(Reason::KeyWithoutValue, {f.line, f.column});
            if (auto err = check_duplicates(children_.data() + f.child_start, static_cast<std::uint32_t>(n)))
                return err;
        }
        children_.resize(f.child_start);
        add_child(kPlaceholder);
        return std::nullopt;
    }

    [[gnu::flatten]] std::optional<Error> push_node(const Node& node, std::string_view anchor) {
        if (tree_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) return invalid(Reason::TooLarge);
        auto idx = static_cast<std::uint32_t>(tree_.nodes.size());
        tree_.nodes.push_back(node);
        if (!anchor.empty()) anchors_[anchor] = idx;
        add_child(idx);
        return std::nullopt;
    }

    void add_child(std::uint32_t idx) {
        if (frames_.empty()) {
            tree_.root = idx;
            tree_.empty = false;
        } else {
            children_.push_back(idx);
        }
    }

    // Reports the first key, in document order, that equals an earlier key of the same mapping, whose keys and
    // values alternate in c[0, count).
    std::optional<Error> check_duplicates(const std::uint32_t* c, std::uint32_t count) {
        std::size_t entries = count / 2;
        std::size_t dup = entries;  // entry index of the first repeated key
        if (entries <= 16) {
            for (std::size_t k = 1; k < entries && dup == entries; ++k) {
                const Node& nk = tree_.nodes[c[2 * k]];
                for (std::size_t j = 0; j < k; ++j) {
                    const Node& nj = tree_.nodes[c[2 * j]];
                    if (nj.hash == nk.hash && deep_equal(tree_, c[2 * j], c[2 * k], pairs_)) {
                        dup = k;
                        break;
                    }
                }
            }
        } else {
            // Keys in document order into an open-addressing table of entry indices: the first key that
            // meets an equal earlier one is the answer. Slots come from the structural hash remixed with
            // a per-process seed, so keys chosen to share hash bits do not share a probe run.
            std::size_t size = 64;
            while (size < 2 * entries) size *= 2;
            slots_.assign(size, kNoEntry);
            const std::size_t mask = size - 1;
            const std::uint64_t seed = platform::process_seed();
            for (std::size_t k = 0; k < entries && dup == entries; ++k) {
                const std::uint64_t h = tree_.nodes[c[2 * k]].hash;
                std::size_t i = static_cast<std::size_t>(platform::seeded_mix(h, seed)) & mask;
                for (; slots_[i] != kNoEntry; i = (i + 1) & mask) {
                    const std::uint32_t j = slots_[i];
                    if (tree_.nodes[c[2 * j]].hash == h && deep_equal(tree_, c[2 * j], c[2 * k], pairs_)) {
                        dup = k;
                        break;
                    }
                }
                slots_[i] = static_cast<std::uint32_t>(k);
            }
        }
        if (dup == entries) return std::nullopt;
        return value_error(duplicate_key_message(tree_, tree_.nodes[c[2 * dup]]));
    }

    std::string_view text_;
    Positions pos_;
    std::vector<std::pair<std::string_view, std::string_view>> directives_;  // %TAG handle, prefix
    std::string tag_;  // the resolved tag of the next node
    Tree tree_;
    std::vector<Frame> frames_;
    std::vector<std::uint32_t> children_;
    // Anchor names view the parse buffers, which outlive the walk.
    std::unordered_map<std::string_view, std::int64_t> anchors_;
    std::uint64_t alias_nodes_ = 0;
    static constexpr std::uint32_t kNoEntry = ~std::uint32_t{0};
    // Stands for a node that is not built; only a checking walk makes it, and only where no check reads it.
    static constexpr std::uint32_t kPlaceholder = ~std::uint32_t{0};
    std::vector<std::uint32_t> slots_;  // duplicate-key table, reused across mappings
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

}  // namespace

std::string duplicate_key_message(const Tree& tree, const Node& key) {
    if (key.kind == Kind::Str)
        return kReasonText.format(Reason::DuplicateStringKey, {tree.str(key), key.line, key.column});
    return kReasonText.format(Reason::DuplicateKey, {key.line, key.column});
}

Result<Tree> parse(std::string_view text) { return Builder<false>(text).run(); }

bool validate(std::string_view text) { return Builder<true>(text).run().ok(); }

}  // namespace ombrix::yaml_loader
