// The tree builder: libyaml's events for one document into a Tree (contract in yaml_loader.hpp).
//
// Open containers sit on an explicit stack, so input depth never drives native recursion; a 513th level stops
// at kMaxDepth and alias bombs at kMaxAliasNodes, both as "Invalid YAML". An alias shares its anchored node's
// index, so the tree is a DAG that the conversion expands again at each use. Every node carries a structural
// hash (equal values, equal hashes) so that each mapping checks its keys for repeats as it closes.
//
// Thread-safety: a Builder is one call's own; nothing is shared.

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hash.hpp"
#include <yaml.h>

#include "platform/result.hpp"
#include "platform/seeded_hash.hpp"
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

std::uint64_t scalar_hash(const Tree& tree, const Node& n) {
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
// Tree builder over libyaml events

struct Event {
    yaml_event_t e{};
    bool live = false;
    ~Event() { release(); }
    void release() {
        if (live) yaml_event_delete(&e);
        live = false;
    }
};

struct Parser {
    yaml_parser_t p{};
    bool live = false;
    ~Parser() {
        if (live) yaml_parser_delete(&p);
    }
};

// libyaml's marks count from 0; messages count from 1.
std::size_t line_of(const yaml_mark_t& mark) { return mark.line + 1; }
std::size_t column_of(const yaml_mark_t& mark) { return mark.column + 1; }

Error invalid(Reason reason, std::initializer_list<message::Arg> args = {}) {
    return value_error(kReasonText.format(reason, args));
}

Error parser_error(const yaml_parser_t& p) {
    const std::string_view problem = p.problem ? std::string_view(p.problem) : kReasonText[Reason::UnknownProblem];
    if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) {
        if (p.context)
            return invalid(Reason::ParserProblemInContext, {problem, line_of(p.problem_mark), column_of(p.problem_mark),
                                                            p.context, line_of(p.context_mark), column_of(p.context_mark)});
        return invalid(Reason::ParserProblem, {problem, line_of(p.problem_mark), column_of(p.problem_mark)});
    }
    if (p.error == YAML_READER_ERROR) return invalid(Reason::ReaderProblem, {problem, p.problem_offset});
    if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    return invalid(Reason::OtherProblem, {problem});
}

struct Frame {
    Kind kind;
    std::size_t child_start;
    std::uint32_t line, column;
    std::string anchor;  // empty when the node has none
};

constexpr std::int64_t kInProgress = -1;

class Builder {
public:
    explicit Builder(std::string_view text) : text_(text) {}

    Result<Tree> run() {
        Parser parser;
        if (!yaml_parser_initialize(&parser.p)) throw std::bad_alloc();
        parser.live = true;
        yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()),
                                     text_.size());
        yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
        reserve_for_input();
        int documents = 0;
        for (;;) {
            Event ev;
            if (!yaml_parser_parse(&parser.p, &ev.e)) return parser_error(parser.p);
            ev.live = true;
            const yaml_event_t& e = ev.e;
            switch (e.type) {
                case YAML_STREAM_END_EVENT:
                    return std::move(tree_);
                case YAML_DOCUMENT_START_EVENT:
                    if (++documents > 1)
                        return invalid(Reason::SeveralDocuments, {line_of(e.start_mark), column_of(e.start_mark)});
                    break;
                case YAML_ALIAS_EVENT:
                    if (auto err = on_alias(e)) return std::move(*err);
                    break;
                case YAML_SCALAR_EVENT:
                    if (auto err = on_scalar(e)) return std::move(*err);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT:
                    if (auto err = on_open(e)) return std::move(*err);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    if (auto err = on_close()) return std::move(*err);
                    break;
                default:
                    break;
            }
        }
    }

private:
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

    std::optional<Error> on_alias(const yaml_event_t& e) {
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end())
            return invalid(Reason::UnknownAnchor, {name, line_of(e.start_mark), column_of(e.start_mark)});
        if (it->second == kInProgress)
            return invalid(Reason::RecursiveAlias, {name, line_of(e.start_mark), column_of(e.start_mark)});
        auto idx = static_cast<std::uint32_t>(it->second);
        alias_nodes_ += tree_.nodes[idx].expanded;
        if (alias_nodes_ > kMaxAliasNodes)
            return invalid(Reason::AliasBomb, {kMaxAliasNodes, line_of(e.start_mark), column_of(e.start_mark)});
        add_child(idx);
        return std::nullopt;
    }

    std::optional<Error> on_scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        Node node;
        set_mark(node, e.start_mark);
        bool resolved = false;
        const char* written_tag = reinterpret_cast<const char*>(s.tag);
        CoreTag tag = core_tag(written_tag);
        if (tag != CoreTag::None && tag != CoreTag::Str) {
            if (!resolve_tagged(tag, value, node)) {
                return invalid(Reason::BadTaggedValue, {core_tag_name(tag), value, line_of(e.start_mark),
                                                        column_of(e.start_mark)});
            }
            resolved = true;
        } else if (tag == CoreTag::None && s.style == YAML_PLAIN_SCALAR_STYLE && !non_specific(written_tag)) {
            resolved = resolve_plain(value, node);
        }
        if (!resolved) {
            node.kind = Kind::Str;
            node.first = tree_.text.size();
            node.len = value.size();
            tree_.text.append(value);
        }
        node.hash = scalar_hash(tree_, node);
        return push_node(node, s.anchor);
    }

    std::optional<Error> on_open(const yaml_event_t& e) {
        if (frames_.size() >= kMaxDepth)
            return invalid(Reason::TooDeep, {kMaxDepth, line_of(e.start_mark), column_of(e.start_mark)});
        bool is_map = e.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor = is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        Frame f{is_map ? Kind::Map : Kind::Seq, children_.size(),
                static_cast<std::uint32_t>(e.start_mark.line + 1),
                static_cast<std::uint32_t>(e.start_mark.column + 1), {}};
        if (anchor) {
            f.anchor = reinterpret_cast<const char*>(anchor);
            anchors_[f.anchor] = kInProgress;
        }
        frames_.push_back(std::move(f));
        return std::nullopt;
    }

    std::optional<Error> on_close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        Node node;
        node.kind = f.kind;
        node.line = f.line;
        node.column = f.column;
        std::size_t n = children_.size() - f.child_start;
        if (n > std::numeric_limits<std::uint32_t>::max()) return invalid(Reason::TooLarge);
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
            if (auto err = check_duplicates(node)) return err;
        }
        const yaml_char_t* anchor =
            f.anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(f.anchor.c_str());
        return push_node(node, anchor);
    }

    std::optional<Error> push_node(const Node& node, const yaml_char_t* anchor) {
        if (tree_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) return invalid(Reason::TooLarge);
        auto idx = static_cast<std::uint32_t>(tree_.nodes.size());
        tree_.nodes.push_back(node);
        if (anchor) anchors_[std::string(reinterpret_cast<const char*>(anchor))] = idx;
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

    // Reports the first key, in document order, that equals an earlier key of the same mapping.
    std::optional<Error> check_duplicates(const Node& map) {
        std::size_t entries = map.count / 2;
        const std::uint32_t* c = tree_.links.data() + map.first;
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

    static void set_mark(Node& node, const yaml_mark_t& mark) {
        node.line = static_cast<std::uint32_t>(mark.line + 1);
        node.column = static_cast<std::uint32_t>(mark.column + 1);
    }

    std::string_view text_;
    Tree tree_;
    std::vector<Frame> frames_;
    std::vector<std::uint32_t> children_;
    std::unordered_map<std::string, std::int64_t> anchors_;
    std::uint64_t alias_nodes_ = 0;
    static constexpr std::uint32_t kNoEntry = ~std::uint32_t{0};
    std::vector<std::uint32_t> slots_;  // duplicate-key table, reused across mappings
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

}  // namespace

std::string duplicate_key_message(const Tree& tree, const Node& key) {
    if (key.kind == Kind::Str)
        return kReasonText.format(Reason::DuplicateStringKey, {tree.str(key), key.line, key.column});
    return kReasonText.format(Reason::DuplicateKey, {key.line, key.column});
}

Result<Tree> parse(std::string_view text) { return Builder(text).run(); }

bool validate(std::string_view text) { return parse(text).ok(); }

}  // namespace ombrix::yaml_loader
