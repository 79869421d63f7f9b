// Cheap facts about Python source: the identifiers a text mentions (with byte positions), and whether an
// imported module is part of the standard library or one of a few ubiquitous packages.
//
// The identifier pattern and the module-name set are built once per process and only read afterwards.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "services/ast_indexer.hpp"
#include "platform/regex.hpp"
#include "platform/scan.hpp"
#include "platform/seeded_hash.hpp"

namespace ombrix::ast_indexer {

namespace {

// Seeded once per process, so that a crafted source text cannot pile its names into one bucket.
using NameSet = std::unordered_set<std::string_view, platform::SeededTextHash>;

// Standard-library top-level names, then widely used third-party packages, then more standard library.
constexpr std::string_view kKnownModules[] = {
    "abc", "asyncio", "builtins", "collections", "contextlib", "copy", "dataclasses", "datetime", "decimal",
    "enum", "functools", "gc", "hashlib", "heapq", "importlib", "inspect", "io", "itertools", "json",
    "logging", "math", "operator", "os", "pathlib", "pickle", "platform", "pprint", "queue", "random", "re",
    "secrets", "shutil", "signal", "socket", "sqlite3", "ssl", "string", "struct", "subprocess", "sys",
    "tempfile", "threading", "time", "traceback", "typing", "unittest", "urllib", "uuid", "warnings",
    "weakref", "xml", "zipfile", "zlib",
    "typing_extensions", "numpy", "pandas", "requests", "aiohttp", "httpx", "pydantic", "pytest", "mock",
    "argparse", "array", "ast", "atexit", "base64", "binascii", "bisect", "bz2", "calendar", "cmath",
    "codecs", "concurrent", "configparser", "contextvars", "csv", "ctypes", "curses", "dbm", "difflib",
    "dis", "doctest", "email", "encodings", "errno", "faulthandler", "fcntl", "filecmp", "fileinput",
    "fnmatch", "fractions", "ftplib", "getopt", "getpass", "gettext", "glob", "graphlib", "grp", "gzip",
    "hmac", "html", "http", "imaplib", "imghdr", "ipaddress", "keyword", "linecache", "locale", "lzma",
    "mailbox", "mimetypes", "mmap", "modulefinder", "multiprocessing", "netrc", "nis", "nntplib", "numbers",
    "optparse", "parser", "pdb", "pkgutil", "poplib", "posix", "posixpath", "profile", "pstats", "pty",
    "pwd", "py_compile", "pyclbr", "pydoc", "readline", "reprlib", "resource", "rlcompleter", "runpy",
    "sched", "select", "selectors", "shelve", "shlex", "site", "smtpd", "smtplib", "sndhdr",
    "socketserver", "spwd", "stat", "statistics", "stringprep", "sunau", "symtable", "sysconfig", "syslog",
    "tabnanny", "tarfile", "telnetlib", "termios", "test", "textwrap", "timeit", "tkinter", "token",
    "tokenize", "trace", "tracemalloc", "tty", "turtle", "types", "unicodedata", "uu", "venv", "wave",
    "webbrowser", "winreg", "winsound", "wsgiref", "xdrlib", "xmlrpc", "zipapp", "zipimport", "zoneinfo",
};
static_assert(std::size(kKnownModules) == 184);

const NameSet& known_modules() {
    static const NameSet set(std::begin(kKnownModules), std::end(kKnownModules));
    return set;
}

const regex::StaticRegex kIdentifier("[A-Za-z_][A-Za-z0-9_]*");

}  // namespace

bool is_known_module(std::string_view name) {
    if (name.empty()) return false;
    const NameSet& set = known_modules();
    if (set.contains(name)) return true;
    const std::size_t dot = name.find('.');
    return dot != std::string_view::npos && set.contains(name.substr(0, dot));
}

std::vector<bool> batch_is_known_modules(const std::vector<std::string_view>& names) {
    std::vector<bool> out;
    out.reserve(names.size());
    for (std::string_view name : names) out.push_back(is_known_module(name));
    return out;
}

std::pair<std::vector<std::string_view>, std::vector<std::string_view>> split_known_modules(
    const std::vector<std::string_view>& imports) {
    std::pair<std::vector<std::string_view>, std::vector<std::string_view>> out;
    for (std::string_view name : imports) (is_known_module(name) ? out.first : out.second).push_back(name);
    return out;
}

namespace {

// The distinct names of one scan, in order of first occurrence, behind an open-addressing table of
// positions in that list. One flat table that doubles: a node-based set allocates a node per name and
// chases a pointer per probe, which on texts of many names costs more than the scan.
class FirstOccurrences {
public:
    void add(std::string_view name) {
        if ((names_.size() + 1) * 2 > slots_.size()) grow();
        const std::uint64_t h = platform::seeded_text_hash(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::size_t at = slots_[i];
            if (at == kEmpty) {
                slots_[i] = names_.size();
                names_.push_back(name);
                hashes_.push_back(h);
                return;
            }
            if (hashes_[at] == h && names_[at] == name) return;
        }
    }

    std::vector<std::string_view> take() && { return std::move(names_); }

private:
    static constexpr std::size_t kEmpty = ~std::size_t{0};
    void grow() {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), kEmpty);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = 0; at < names_.size(); ++at) {
            std::size_t i = hashes_[at] & mask;
            while (slots_[i] != kEmpty) i = (i + 1) & mask;
            slots_[i] = at;
        }
    }
    std::vector<std::string_view> names_;
    std::vector<std::uint64_t> hashes_;  // parallel to names_
    std::vector<std::size_t> slots_;
};

}  // namespace

// Each distinct identifier once, in order of first occurrence.
std::vector<std::string_view> identifiers(std::string_view source) {
    FirstOccurrences seen;
    scan::for_each_match(*kIdentifier, source, [&](const re2::StringPiece* g) {
        seen.add(scan::view(g[0]));
        return true;
    });
    return std::move(seen).take();
}

// Every identifier occurrence with its byte offsets (end exclusive), in text order.
std::vector<Occurrence> identifiers_with_positions(std::string_view source) {
    std::vector<Occurrence> out;
    scan::for_each_match(*kIdentifier, source, [&](const re2::StringPiece* g) {
        const auto start = static_cast<std::uint64_t>(g[0].data() - source.data());
        out.emplace_back(scan::view(g[0]), start, start + g[0].size());
        return true;
    });
    return out;
}

}  // namespace ombrix::ast_indexer

