// Error messages of the native cores: one vocabulary for every service.
//
// Each service names its failures in an enum (`enum class Reason : unsigned char { ..., kCount }`) and keeps
// their texts in one table, in the enum's order:
//
//     constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
//         "chunk_size must be positive",
//         "expected {} labels, got {}",
//     }};
//     ... return value_error(kReasonText.format(Reason::LabelCount, {n, m}));
//
// A table with a missing or extra text fails to compile. "{}" slots take, in order, integers (decimal) and
// texts (as they stand); no other markup. Texts are built only here, on the failure path: the fast path of a
// core holds a Reason, never a string.
//
// Thread-safety: everything here is stateless.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ombrix::message {

// One value for a "{}" slot: an integer or a text (borrowed for the duration of the call).
class Arg {
public:
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    constexpr Arg(T v) noexcept {
        if constexpr (std::signed_integral<T>) {
            negative_ = v < 0;
            magnitude_ = negative_ ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        } else {
            magnitude_ = static_cast<std::uint64_t>(v);
        }
    }
    constexpr Arg(std::string_view text) noexcept : text_(text), is_text_(true) {}
    constexpr Arg(const char* text) noexcept : Arg(std::string_view(text)) {}
    Arg(const std::string& text) noexcept : Arg(std::string_view(text)) {}

    void append_to(std::string& out) const {
        if (is_text_) {
            out += text_;
            return;
        }
        char buf[24];
        char* p = buf;
        if (negative_) *p++ = '-';
        p = std::to_chars(p, buf + sizeof buf, magnitude_).ptr;
        out.append(buf, p);
    }

private:
    std::string_view text_;
    std::uint64_t magnitude_ = 0;
    bool negative_ = false;
    bool is_text_ = false;
};

// Fills the "{}" slots of `text` with `args` in order. Slots beyond the arguments stay as written.
inline std::string format(std::string_view text, std::initializer_list<Arg> args) {
    std::string out;
    out.reserve(text.size() + 24 * args.size());
    auto arg = args.begin();
    std::size_t from = 0;
    while (arg != args.end()) {
        const std::size_t slot = text.find("{}", from);
        if (slot == std::string_view::npos) break;
        out.append(text, from, slot - from);
        (arg++)->append_to(out);
        from = slot + 2;
    }
    out.append(text, from);
    return out;
}

// The texts of one service's reasons, indexed by the enum. `Count` is the enum's kCount member, so a table
// that does not give exactly one text per reason does not compile.
template <class Reason, Reason Count>
class Table {
public:
    static constexpr std::size_t kSize = static_cast<std::size_t>(Count);

    template <std::size_t N>
        requires(N == kSize)
    consteval Table(const std::string_view (&texts)[N]) {
        for (std::size_t i = 0; i < N; ++i) texts_[i] = texts[i];
    }

    constexpr std::string_view operator[](Reason r) const noexcept { return texts_[static_cast<std::size_t>(r)]; }
    std::string format(Reason r, std::initializer_list<Arg> args = {}) const {
        return message::format((*this)[r], args);
    }

private:
    std::array<std::string_view, kSize> texts_{};
};

}  // namespace ombrix::message
