// Character classes of the pre-tokenising scanner (see tokenizer_pieces.hpp).
#include "services/tokenizer_pieces.hpp"

#include <vector>

#include <unicode/uchar.h>

namespace ombrix::tokenizer {

// White_Space is tested before the general category and wins over it; the letter categories give
// kLetter, decimal, letter and other numbers give kNumber, and everything else, marks included,
// gives kOther.
CharClass classify_slow(char32_t c) noexcept {
    if (unicode::is_white_space(c)) return kSpace;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return kLetter;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return kNumber;
        default:
            return kOther;
    }
}

// The table holds one class per code point below 0x10000, surrogate values included. It is filled
// by classify_slow inside a function-local static, so it is built once and each call returns the
// same pointer.
const unsigned char* bmp_classes() {
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> t(0x10000);
        for (char32_t c = 0; c < 0x10000; ++c) t[c] = classify_slow(c);
        return t;
    }();
    return table.data();
}

}  // namespace ombrix::tokenizer
