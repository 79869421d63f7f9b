// Repair of model-written JSON and extraction of JSON objects and arrays from free text.
//
// Work is byte-wise on UTF-8: every byte the passes react to is ASCII, and the bytes of a multi-byte
// character (all >= 0x80) are copied through unchanged.
#include "json_repair.hpp"

#include <cstring>

#include "binding.hpp"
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

// Byte length of the candidate that starts with the opener at text[from], or 0 when no closer balances
// it. Only the opener's own bracket kind counts; double-quoted strings (with escapes) hide brackets.
std::size_t candidate_length(std::string_view text, std::size_t from) noexcept {
    const char open = text[from];
    const char close = open == '{' ? '}' : ']';
    std::size_t depth = 0;
    bool in_string = false;
    const char* const begin = text.data() + from;
    const char* const end = text.data() + text.size();
    for (const char* p = begin; p != end; ++p) {
        const char c = *p;
        if (in_string) {
            if (c == '\\') {
                if (++p == end) break;  // the escaped character is skipped
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return static_cast<std::size_t>(p - begin) + 1;
        }
    }
    return 0;
}

}  // namespace

bool is_valid_json(std::string_view text) noexcept { return json::is_valid(text); }

std::string repair_pass(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 10);
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        // Outside a string.
        const char* run = find_stop<'"', '\'', 'T', 'F', 'N'>(p, end);
        out.append(p, static_cast<std::size_t>(run - p));
        p = run;
        if (p == end) return out;
        const char c = *p;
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
                if (p == end) return out;
                out.push_back(*p);
                if (*p++ == '"') break;
                if (p == end) return out;
                out.push_back(*p++);
            }
        } else {
            // A Python-style single-quoted string, rewritten with double quotes.
            for (;;) {
                run = find_stop<'\'', '"', '\\'>(p, end);
                out.append(p, static_cast<std::size_t>(run - p));
                p = run;
                if (p == end) return out;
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
                    return out;
                }
                if (*p != '\'') out.push_back('\\');  // \' needs no escape between double quotes
                out.push_back(*p++);
            }
        }
    }
}

std::string repair(std::string_view text) {
    if (needs_no_repair(text)) return std::string(text);
    return repair_pass(text);
}

std::vector<Extracted> extract_objects(std::string_view text) {
    std::vector<Extracted> found;
    found.reserve(8);
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t next = text.find_first_of("{[", p);
        if (next == std::string_view::npos) break;
        p = next;
        const std::size_t length = candidate_length(text, p);
        if (length == 0) {
            ++p;
            continue;
        }
        const std::string_view candidate = text.substr(p, length);
        const std::uint64_t start = p, stop = p + length;
        if (is_valid_json(candidate)) {
            found.emplace_back(start, stop, std::string(candidate));
            p += length;
            continue;
        }
        std::string repaired = repair(candidate);
        if (is_valid_json(repaired)) {
            found.emplace_back(start, stop, std::move(repaired));
            p += length;
            continue;
        }
        ++p;  // nested openers are tried on their own
    }
    return found;
}

}  // namespace ombrix::json_repair

// ---------------------------------------------------------------------------------------------------
// Bindings

namespace {

using namespace ombrix;

std::string py_repair_json(std::string_view input) { return json_repair::repair(input); }
std::vector<json_repair::Extracted> py_extract_json_objects(std::string_view text) {
    return json_repair::extract_objects(text);
}

}  // namespace

OMBRIX_FUNCTION(repair_json, py_repair_json,
                "repair_json(input)\n--\n\n"
                "Turn Python-dict-style text into JSON: single-quoted strings become double-quoted, and True,\n"
                "False and None outside strings become true, false and null. Valid JSON without those patterns\n"
                "is returned unchanged; the result is not validated.",
                "input")
OMBRIX_FUNCTION(extract_json_objects, py_extract_json_objects,
                "extract_json_objects(text)\n--\n\n"
                "Find the JSON objects and arrays embedded in text, repairing candidates where needed.\n"
                "Returns (start_pos, end_pos, json_string) tuples in ascending order, never overlapping;\n"
                "positions are byte offsets into the UTF-8 encoding of text (end exclusive).",
                "text")
