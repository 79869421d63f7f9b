// YAML loading: libyaml events into a compact value tree, core-schema scalar resolution, environment
// interpolation on the raw text, and file reading.
//
// The tree builder keeps its open containers on an explicit stack, so input depth never drives native
// recursion; deep documents stop at kMaxDepth and alias bombs at kMaxAliasNodes, both as "Invalid YAML".
// Aliases share the anchored node's index: the tree is a DAG, expanded again at each use on conversion.
//
// Thread-safety: every function works on its own values only (getenv aside, which the interpreter lock
// serialises against os.environ changes).

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <xxhash.h>
#include <yaml.h>

#include "platform/result.hpp"
#include "platform/seeded_hash.hpp"
#include "services/yaml_loader.hpp"

namespace ombrix::yaml_loader {

// A 513th level of nested sequences and mappings is refused.
inline constexpr std::size_t kMaxDepth = 512;
// Nodes that aliases may add to the expanded document, summed over every alias.
inline constexpr std::uint64_t kMaxAliasNodes = 1'000'000;

namespace msg {
constexpr const char* kInvalid = "Invalid YAML: ";
constexpr const char* kReadFailed = "Failed to read file: ";
constexpr const char* kSeveralDocuments = "more than one document in the stream";
constexpr const char* kUnknownAnchor = "unknown anchor '";
constexpr const char* kRecursiveAlias = "alias refers to its own enclosing node '";
constexpr const char* kDuplicateKey = "duplicate mapping key";
constexpr const char* kTooDeep = "nesting deeper than 512 levels";
constexpr const char* kAliasBomb = "aliases expand to more than 1000000 nodes";
constexpr const char* kBadTagged = "invalid value for tag ";
constexpr const char* kTooLarge = "document too large";
constexpr const char* kNulInPath = "file path contains a NUL byte";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kUnknownParserError = "unknown parser error";
constexpr const char* kAtByte = " at byte ";
}  // namespace msg

// ---------------------------------------------------------------------------------------------------
// Scalar resolution (YAML 1.2 core schema)

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_null_text(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

int digit_value(char c, int base) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return -1;
    return v < base ? v : -1;
}

// Magnitude of digits in a base; nullopt when empty, a digit is foreign, or it passes 2^64 - 1.
std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                    static_cast<std::uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return v;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A decimal float in the usual notation: [+-]? (d+ .? d* | . d+) ([eE] [+-]? d+)?
bool float_syntax(std::string_view s) {
    std::size_t p = 0, n = s.size();
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t int_digits = 0, frac_digits = 0;
    while (p < n && is_digit(s[p])) ++p, ++int_digits;
    if (p < n && s[p] == '.') {
        ++p;
        while (p < n && is_digit(s[p])) ++p, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (p < n && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
        std::size_t exp_digits = 0;
        while (p < n && is_digit(s[p])) ++p, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return p == n;
}

std::optional<double> parse_decimal(std::string_view s) {
    std::string buf(s);  // strtod needs a terminator
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    if (end != buf.c_str() + buf.size()) return std::nullopt;
    return v;
}

// Integer rule: optional sign, then decimal digits without a leading zero, or 0x / 0o / 0b digits.
// Sets node to Int, UInt (2^63 .. 2^64-1) or Float (decimal beyond the 64-bit range); false if no match.
bool resolve_int(std::string_view s, Node& node) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        body.remove_prefix(2);
        if (body.empty() || magnitude(body, base) == std::nullopt) {
            // Radix digits that overflow 64 bits, or that are not digits at all, leave a string.
            return false;
        }
    } else {
        if (!all_digits(body)) return false;
        if (body.size() > 1 && body[0] == '0') return false;  // 0123 is a string
    }
    std::optional<std::uint64_t> mag = magnitude(body, base);
    if (!mag) {
        // Only decimal digits get here: beyond 2^64 - 1 they are kept as the nearest float.
        std::optional<double> v = parse_decimal(s);
        if (!v || !std::isfinite(*v)) return false;
        node.kind = Kind::Float;
        node.f = *v;
        return true;
    }
    if (!negative) {
        if (*mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            node.kind = Kind::Int;
            node.i = static_cast<std::int64_t>(*mag);
        } else {
            node.kind = Kind::UInt;
            node.u = *mag;
        }
        return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (*mag <= kMinMagnitude) {
        node.kind = Kind::Int;
        node.i = *mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(*mag);
        return true;
    }
    if (base != 10) return false;
    std::optional<double> v = parse_decimal(s);
    if (!v) return false;
    node.kind = Kind::Float;
    node.f = *v;
    return true;
}

bool resolve_float(std::string_view s, Node& node) {
    std::string_view unsigned_text = s;
    if (!s.empty() && s[0] == '+') unsigned_text.remove_prefix(1);
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        node.kind = Kind::Float;
        node.f = std::numeric_limits<double>::infinity();
        return true;
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
        node.kind = Kind::Float;
        node.f = -std::numeric_limits<double>::infinity();
        return true;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        node.kind = Kind::Float;
        node.f = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (!float_syntax(s)) return false;
    std::optional<double> v = parse_decimal(s);
    if (!v || !std::isfinite(*v)) return false;
    node.kind = Kind::Float;
    node.f = *v;
    return true;
}

// Leading zero followed only by digits (with an optional sign): a string, never a number.
bool zero_padded_digits(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s.size() > 1 && s[0] == '0' && all_digits(s.substr(1));
}

// Plain scalar: null, bool, int, float, else string (left as Str by the caller).
bool resolve_plain(std::string_view s, Node& node) {
    if (s.empty()) {
        node.kind = Kind::Null;
        return true;
    }
    char c = s[0];
    // Fast exit for the common case of words that cannot be anything but strings.
    if (!(is_digit(c) || c == '+' || c == '-' || c == '.' || c == '~' || c == 'n' || c == 'N' ||
          c == 't' || c == 'T' || c == 'f' || c == 'F'))
        return false;
    if (is_null_text(s)) {
        node.kind = Kind::Null;
        return true;
    }
    if (auto b = bool_text(s)) {
        node.kind = Kind::Bool;
        node.flag = *b;
        return true;
    }
    if (resolve_int(s, node)) return true;
    if (zero_padded_digits(s)) return false;
    return resolve_float(s, node);
}

enum class CoreTag : std::uint8_t { None, Null, Bool, Int, Float, Str };

CoreTag core_tag(const yaml_char_t* tag) {
    if (tag == nullptr) return CoreTag::None;
    std::string_view t(reinterpret_cast<const char*>(tag));
    constexpr std::string_view prefix = "tag:yaml.org,2002:";
    if (t.substr(0, prefix.size()) != prefix) return CoreTag::None;
    t.remove_prefix(prefix.size());
    if (t == "null") return CoreTag::Null;
    if (t == "bool") return CoreTag::Bool;
    if (t == "int") return CoreTag::Int;
    if (t == "float") return CoreTag::Float;
    if (t == "str") return CoreTag::Str;
    return CoreTag::None;
}

// The non-specific tag "!" marks a scalar as not to be resolved: it stays a string.
bool non_specific(const yaml_char_t* tag) { return tag != nullptr && tag[0] == '!' && tag[1] == 0; }

// A core tag applies its own rule to the scalar, whatever its style; false when the text does not fit.
bool resolve_tagged(CoreTag tag, std::string_view s, Node& node) {
    switch (tag) {
        case CoreTag::Null:
            if (!is_null_text(s)) return false;
            node.kind = Kind::Null;
            return true;
        case CoreTag::Bool:
            if (auto b = bool_text(s)) {
                node.kind = Kind::Bool;
                node.flag = *b;
                return true;
            }
            return false;
        case CoreTag::Int:
            return resolve_int(s, node);
        case CoreTag::Float:
            // An integer written under !!float is that number as a float.
            if (!zero_padded_digits(s) && resolve_int(s, node)) {
                if (node.kind == Kind::Int) node.f = static_cast<double>(node.i);
                else if (node.kind == Kind::UInt) node.f = static_cast<double>(node.u);
                node.kind = Kind::Float;
                return true;
            }
            return resolve_float(s, node);
        default:
            return true;  // Str and foreign tags: the caller keeps the string
    }
}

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
            return mix(h, XXH3_64bits(s.data(), s.size()));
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

std::string position(std::size_t line, std::size_t column) {
    return " at line " + std::to_string(line + 1) + " column " + std::to_string(column + 1);
}

Error invalid(std::string detail) { return value_error(msg::kInvalid + std::move(detail)); }

Error invalid_at(std::string detail, const yaml_mark_t& mark) {
    return invalid(std::move(detail) + position(mark.line, mark.column));
}

Error parser_error(const yaml_parser_t& p) {
    std::string detail = p.problem ? p.problem : msg::kUnknownParserError;
    if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) {
        detail += position(p.problem_mark.line, p.problem_mark.column);
        if (p.context) {
            detail += std::string(", ") + p.context + position(p.context_mark.line, p.context_mark.column);
        }
    } else if (p.error == YAML_READER_ERROR) {
        detail += msg::kAtByte + std::to_string(p.problem_offset);
    } else if (p.error == YAML_MEMORY_ERROR) {
        throw std::bad_alloc();
    }
    return invalid(std::move(detail));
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
                    if (++documents > 1) return invalid_at(msg::kSeveralDocuments, e.start_mark);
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
    std::optional<Error> on_alias(const yaml_event_t& e) {
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return invalid_at(msg::kUnknownAnchor + name + "'", e.start_mark);
        if (it->second == kInProgress) return invalid_at(msg::kRecursiveAlias + name + "'", e.start_mark);
        auto idx = static_cast<std::uint32_t>(it->second);
        alias_nodes_ += tree_.nodes[idx].expanded;
        if (alias_nodes_ > kMaxAliasNodes) return invalid_at(msg::kAliasBomb, e.start_mark);
        add_child(idx);
        return std::nullopt;
    }

    std::optional<Error> on_scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        Node node;
        set_mark(node, e.start_mark);
        bool resolved = false;
        CoreTag tag = core_tag(s.tag);
        if (tag != CoreTag::None && tag != CoreTag::Str) {
            if (!resolve_tagged(tag, value, node)) {
                std::string shown(reinterpret_cast<const char*>(s.tag));
                shown.replace(0, std::string_view("tag:yaml.org,2002:").size(), "!!");
                return invalid_at(msg::kBadTagged + shown +
                                      ": '" + std::string(value) + "'",
                                  e.start_mark);
            }
            resolved = true;
        } else if (tag == CoreTag::None && s.style == YAML_PLAIN_SCALAR_STYLE && !non_specific(s.tag)) {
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
        if (frames_.size() >= kMaxDepth) return invalid_at(msg::kTooDeep, e.start_mark);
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
        if (n > std::numeric_limits<std::uint32_t>::max()) return invalid(msg::kTooLarge);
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
            if (expanded > (std::uint64_t{1} << 62)) expanded = std::uint64_t{1} << 62;
        }
        node.hash = mix(h, n);
        node.expanded = expanded;
        if (node.kind == Kind::Map) {
            if (auto err = check_duplicates(node)) return err;
        }
        const yaml_char_t* anchor =
            f.anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(f.anchor.c_str());
        return push_node(node, anchor);
    }

    std::optional<Error> push_node(const Node& node, const yaml_char_t* anchor) {
        if (tree_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) return invalid(msg::kTooLarge);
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

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The value of an environment variable, when it is set and valid UTF-8.
std::optional<std::string_view> env_value(std::string_view name, std::string& scratch) {
    scratch.assign(name);
    const char* v = std::getenv(scratch.c_str());
    if (v == nullptr) return std::nullopt;
    std::string_view value(v);
    if (!simdjson::validate_utf8(value.data(), value.size())) return std::nullopt;
    return value;
}

}  // namespace

std::string duplicate_key_message(const Tree& tree, const Node& key) {
    std::string text = std::string(msg::kInvalid) + msg::kDuplicateKey;
    if (key.kind == Kind::Str) text += " \"" + std::string(tree.str(key)) + "\"";
    return text + " at line " + std::to_string(key.line) + " column " + std::to_string(key.column);
}

// ---------------------------------------------------------------------------------------------------
// Core entry points

Result<Tree> parse(std::string_view text) { return Builder(text).run(); }

bool validate(std::string_view text) { return parse(text).ok(); }

// Two passes over the raw text: `$env.NAME` first, then `${NAME}` / `${NAME:-default}` on its result.
// A hand scanner matches exactly what the two patterns
//   \$env\.([A-Za-z_][A-Za-z0-9_]*)   and   \$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\}
// match, left to right and without overlap.
std::string interpolate(std::string_view text) {
    std::string scratch;
    std::string step1;
    step1.reserve(text.size());
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::size_t d = text.find("$env.", i);
        if (d == std::string_view::npos || d + 5 >= n || !is_name_start(text[d + 5])) {
            std::size_t next = d == std::string_view::npos ? n : d + 1;
            step1.append(text.substr(i, next - i));
            i = next;
            continue;
        }
        std::size_t end = d + 6;
        while (end < n && is_name_char(text[end])) ++end;
        step1.append(text.substr(i, d - i));
        if (auto v = env_value(text.substr(d + 5, end - d - 5), scratch)) step1.append(*v);
        else step1.append(text.substr(d, end - d));
        i = end;
    }

    std::string out;
    out.reserve(step1.size());
    std::string_view s = step1;
    i = 0, n = s.size();
    // The first '}' at or after the last place looked from. Forms are tried left to right, so the places
    // only grow: one forward search serves every unclosed default, however many there are.
    std::size_t next_close = 0;
    auto close_from = [&](std::size_t from) {
        if (next_close != std::string_view::npos && next_close < from) next_close = s.find('}', from);
        return next_close;
    };
    while (i < n) {
        std::size_t d = s.find("${", i);
        if (d == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        std::size_t p = d + 2;
        std::optional<std::string_view> fallback;
        bool matched = false;
        if (p < n && is_name_start(s[p])) {
            std::size_t end = p + 1;
            while (end < n && is_name_char(s[end])) ++end;
            std::size_t close = std::string_view::npos;
            if (end < n && s[end] == '}') {
                close = end;
            } else if (end + 1 < n && s[end] == ':' && s[end + 1] == '-') {
                close = close_from(end + 2);
                if (close != std::string_view::npos) fallback = s.substr(end + 2, close - end - 2);
            }
            if (close != std::string_view::npos) {
                out.append(s.substr(i, d - i));
                if (auto v = env_value(s.substr(p, end - p), scratch)) out.append(*v);
                else if (fallback) out.append(*fallback);
                i = close + 1;
                matched = true;
            }
        }
        if (!matched) {
            out.append(s.substr(i, d + 1 - i));
            i = d + 1;
        }
    }
    return out;
}

// The whole file as UTF-8 text.
Result<std::string> read_file(std::string_view path) {
    auto os_fail = [](int err) {
        return os_error(msg::kReadFailed + std::generic_category().message(err) + " (os error " +
                        std::to_string(err) + ")");
    };
    if (path.find('\0') != std::string_view::npos) return os_error(std::string(msg::kReadFailed) + msg::kNulInPath);
    std::string p(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return os_fail(err);
        }
        if (got == 0) break;
        data.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!simdjson::validate_utf8(data.data(), data.size())) return os_error(std::string(msg::kReadFailed) + msg::kNotUtf8);
    return data;
}

// String keys naming workflows: the keys of a "workflows" mapping, else root keys whose mapping has "nodes".
std::vector<std::string> workflow_names(const Tree& tree) {
    std::vector<std::string> names;
    if (tree.empty) return names;
    const Node& root = tree.nodes[tree.root];
    if (root.kind != Kind::Map) return names;
    const std::uint32_t* c = tree.children(root);
    auto is_str = [&](std::uint32_t idx, std::string_view want) {
        const Node& n = tree.nodes[idx];
        return n.kind == Kind::Str && tree.str(n) == want;
    };
    auto has_key = [&](const Node& map, std::string_view key) {
        const std::uint32_t* mc = tree.children(map);
        for (std::uint32_t k = 0; k < map.count; k += 2)
            if (is_str(mc[k], key)) return true;
        return false;
    };
    for (std::uint32_t k = 0; k < root.count; k += 2) {
        if (!is_str(c[k], "workflows")) continue;
        const Node& value = tree.nodes[c[k + 1]];
        if (value.kind != Kind::Map) break;
        const std::uint32_t* wc = tree.children(value);
        for (std::uint32_t j = 0; j < value.count; j += 2) {
            const Node& key = tree.nodes[wc[j]];
            if (key.kind == Kind::Str) names.emplace_back(tree.str(key));
        }
        return names;
    }
    for (std::uint32_t k = 0; k < root.count; k += 2) {
        const Node& key = tree.nodes[c[k]];
        const Node& value = tree.nodes[c[k + 1]];
        if (key.kind == Kind::Str && value.kind == Kind::Map && has_key(value, "nodes"))
            names.emplace_back(tree.str(key));
    }
    return names;
}

Result<Tree> parse_with_env(std::string_view text) { return parse(interpolate(text)); }

Result<Tree> parse_file(std::string_view path) {
    Result<std::string> text = read_file(path);
    if (!text) return text.error();
    return parse(*text);
}

Result<Tree> parse_file_with_env(std::string_view path) {
    Result<std::string> text = read_file(path);
    if (!text) return text.error();
    return parse(interpolate(*text));
}

Result<std::vector<std::string>> extract_workflow_names(std::string_view text) {
    Result<Tree> tree = parse(text);
    if (!tree) return tree.error();
    return workflow_names(*tree);
}

}  // namespace ombrix::yaml_loader
