// Docstrings and the other texts a declaration derives, written at compile time.
//
// A callable's docstring starts with its signature line, "name(a, b=5)\n--\n\n", which CPython exposes as
// __text_signature__. Defaults are written as Python writes their repr (0.65, 1e-06, 'smart', True, None),
// so a declaration gives each default once, as a value. A default this file cannot write exactly (a float
// it cannot prove round-trips, a non-ASCII text) is a compile error, never a wrong signature.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace ombrix::py {

// Parameter defaults, as declarations give them.
struct NoDefault {};
struct NoneDefault {};
inline constexpr NoneDefault None{};

// A text of N characters plus a terminating NUL, built at compile time.
template <std::size_t N>
struct FixedText {
    char text[N + 1]{};
    constexpr const char* c_str() const noexcept { return text; }
    constexpr std::string_view view() const noexcept { return {text, N}; }
};

// Counts characters (no buffer) or writes them: each text is produced twice, once to size it.
class TextWriter {
public:
    constexpr TextWriter() = default;
    constexpr explicit TextWriter(char* out) : out_(out) {}
    constexpr void put(char c) {
        if (out_) out_[size_] = c;
        ++size_;
    }
    constexpr void put(std::string_view s) {
        for (char c : s) put(c);
    }
    constexpr std::size_t size() const noexcept { return size_; }

private:
    char* out_ = nullptr;
    std::size_t size_ = 0;
};

// Fails compilation when reached while evaluating a constant.
inline void unwritable_default(const char*) {}

namespace text_detail {

constexpr void put_decimal(TextWriter& w, unsigned long long v, int min_digits = 1) {
    char digits[24]{};
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < min_digits);
    while (n > 0) w.put(digits[--n]);
}

constexpr double power_of_ten(int e) {
    double p = 1.0;
    for (int i = 0; i < e; ++i) p *= 10.0;  // exact up to 1e22
    return p;
}

// value == m * 10^-s, checked exactly: m < 2^53 and 10^|s| <= 10^22 are exact doubles, and one IEEE
// multiplication or division rounds correctly, so equality means the decimal reads back to value.
constexpr bool reads_back(unsigned long long m, int s, double value) {
    if (m >= (1ull << 53) || s > 22 || s < -22) return false;
    const double back = s >= 0 ? static_cast<double>(m) / power_of_ten(s) : static_cast<double>(m) * power_of_ten(-s);
    return back == value;
}

// repr(float): the shortest digits that read back (at most 15 here), laid out as CPython's repr does.
constexpr void put_float(TextWriter& w, double value) {
    if (!(value == value) || value > 1.7e308 || value < -1.7e308) unwritable_default("a float default must be finite");
    if (value < 0) {
        w.put('-');
        value = -value;
    }
    if (value == 0) {
        w.put("0.0");
        return;
    }
    int magnitude = 0;  // about floor(log10(value)); the candidates below absorb an error of one
    for (double v = value; v >= 10.0; v /= 10.0) ++magnitude;
    for (double v = value; v < 1.0; v *= 10.0) --magnitude;
    for (int precision = 1; precision <= 15; ++precision) {
        for (int shift = -1; shift <= 1; ++shift) {
            const int s = precision - 1 - magnitude + shift;
            if (s > 22 || s < -22) continue;
            const double scaled = s >= 0 ? value * power_of_ten(s) : value / power_of_ten(-s);
            const auto nearest = static_cast<unsigned long long>(scaled + 0.5);
            for (unsigned long long m : {nearest, nearest - 1, nearest + 1}) {
                if (m == 0 || !reads_back(m, s, value)) continue;
                // Digits without trailing zeros; value = 0.d1..dn x 10^point.
                int exponent = -s;
                while (m % 10 == 0) {
                    m /= 10;
                    ++exponent;
                }
                char digits[24]{};
                int n = 0;
                for (unsigned long long rest = m; rest != 0; rest /= 10) ++n;
                for (int i = n - 1; i >= 0; --i, m /= 10) digits[i] = static_cast<char>('0' + m % 10);
                const int point = n + exponent;
                if (point <= -4 || point > 16) {
                    w.put(digits[0]);
                    if (n > 1) {
                        w.put('.');
                        for (int i = 1; i < n; ++i) w.put(digits[i]);
                    }
                    w.put('e');
                    const int e = point - 1;
                    w.put(e < 0 ? '-' : '+');
                    put_decimal(w, static_cast<unsigned long long>(e < 0 ? -e : e), 2);
                } else if (point <= 0) {
                    w.put("0.");
                    for (int i = 0; i < -point; ++i) w.put('0');
                    for (int i = 0; i < n; ++i) w.put(digits[i]);
                } else if (point < n) {
                    for (int i = 0; i < n; ++i) {
                        if (i == point) w.put('.');
                        w.put(digits[i]);
                    }
                } else {
                    for (int i = 0; i < n; ++i) w.put(digits[i]);
                    for (int i = n; i < point; ++i) w.put('0');
                    w.put(".0");
                }
                return;
            }
        }
    }
    unwritable_default("no exact short form found for a float default");
}

// repr(str) for printable ASCII and the usual escapes.
constexpr void put_str(TextWriter& w, std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    w.put(quote);
    for (char c : text) {
        if (c == quote || c == '\\') {
            w.put('\\');
            w.put(c);
        } else if (c == '\n') {
            w.put("\\n");
        } else if (c == '\r') {
            w.put("\\r");
        } else if (c == '\t') {
            w.put("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            unwritable_default("a text default holds a control character");
        } else {
            w.put(c);
        }
    }
    w.put(quote);
}

}  // namespace text_detail

// repr() of a declared default.
template <class D>
constexpr void put_repr(TextWriter& w, const D& value) {
    if constexpr (std::is_same_v<D, NoneDefault>) {
        w.put("None");
    } else if constexpr (std::is_same_v<D, bool>) {
        w.put(value ? "True" : "False");
    } else if constexpr (std::is_same_v<D, long long>) {
        if (value < 0) w.put('-');
        text_detail::put_decimal(w, value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                              : static_cast<unsigned long long>(value));
    } else if constexpr (std::is_same_v<D, double>) {
        text_detail::put_float(w, value);
    } else if constexpr (std::is_same_v<D, std::string_view>) {
        for (char c : value)
            if (static_cast<unsigned char>(c) >= 0x80) unwritable_default("a text default is not ASCII");
        text_detail::put_str(w, value);
    } else {
        static_assert(sizeof(D) == 0, "no repr for this kind of default");
    }
}

// Renders Write::write(TextWriter&) into a FixedText sized by a first counting pass.
template <class Write>
consteval auto render() {
    constexpr std::size_t n = [] {
        TextWriter counter;
        Write::write(counter);
        return counter.size();
    }();
    FixedText<n> out;
    TextWriter writer(out.text);
    Write::write(writer);
    return out;
}

}  // namespace ombrix::py
