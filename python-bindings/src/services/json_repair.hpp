// Repair of model-written JSON (Python dict style) and extraction of JSON embedded in free text.
//
// The validity check and the repair pass are shared with the coercion unit, which calls them natively.
// Thread-safety: all functions are pure and reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ombrix::json_repair {

// One JSON value of any kind under the strict reader; the value itself is discarded. `text` is valid UTF-8, as
// every text this unit is given or makes is (the UTF-8 of a str, cut and joined only between characters).
bool is_valid_json(std::string_view text) noexcept;

// The single character pass: single-quoted strings become double-quoted ones, and True, False and None
// outside strings become true, false and null. Never validates its output.
std::string repair_pass(std::string_view text);

// repair_pass, skipped when the text is already valid JSON and shows nothing the pass would change.
std::string repair(std::string_view text);

// (start byte, end byte exclusive, JSON text) for each object or array found in `text`, ascending and
// never overlapping; the text is the candidate as written, or its repaired form when only that is valid.
using Extracted = std::tuple<std::uint64_t, std::uint64_t, std::string>;
std::vector<Extracted> extract_objects(std::string_view text);

}  // namespace ombrix::json_repair
