// The text a document is parsed from: environment interpolation on the raw text, and whole-file reading
// (contracts in yaml_loader.hpp).
//
// Interpolation makes two passes: `$env.NAME` first, then `${NAME}` / `${NAME:-default}` on its result, each
// left to right without overlap. A variable that is unset, or whose value is not UTF-8, counts as unset.
//
// Thread-safety: getenv only, which the interpreter lock serialises against os.environ changes.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unicode.hpp"

#include "platform/result.hpp"
#include "services/yaml_errors.hpp"
#include "services/yaml_loader.hpp"

namespace ombrix::yaml_loader {

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The value of an environment variable, when it is set and valid UTF-8.
std::optional<std::string_view> env_value(std::string_view name, std::string& scratch) {
    scratch.assign(name);
    const char* v = std::getenv(scratch.c_str());
    if (v == nullptr) return std::nullopt;
    std::string_view value(v);
    if (!unicode::is_valid_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace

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
        return os_error(kReasonText.format(Reason::ReadFailed, {std::generic_category().message(err), err}));
    };
    if (path.find('\0') != std::string_view::npos) return os_error(std::string(kReasonText[Reason::NulInPath]));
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
    if (!unicode::is_valid_utf8(data)) return os_error(std::string(kReasonText[Reason::NotUtf8]));
    return data;
}

}  // namespace ombrix::yaml_loader
