// Guessing the kind of work a request asks for from weighted keyword lists, with negation and a bonus for
// keywords early in the text.
//
// Thread-safety: all functions are pure; the keyword automata are built once per process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::classifier {

enum class TaskType : std::uint8_t { Action = 0, Analysis = 1, Generation = 2, Search = 3, Edit = 4, Default = 5 };

struct TypeInfo {
    const char* name;    // member name
    const char* lower;   // lower-case name
    const char* coarse;  // coarse type
    std::uint64_t budget;
};
const TypeInfo& info(TaskType t);
// Action, Generation and Edit.
bool is_action(TaskType t);
// Analysis and Search.
bool is_analysis(TaskType t);

// The "source" the older dictionary form of a result names.
inline constexpr std::string_view kLegacySource = "native";

struct ClassifierSettings {
    double position_weight = 0.1;
    std::uint64_t negation_radius = 20;
};

struct Classification {
    TaskType task_type = TaskType::Default;
    double confidence = 0.0;
    std::uint64_t matched_count = 0;
    std::uint64_t negated_count = 0;
};

// Fault "Failed to compile ... patterns" only if a built-in keyword list cannot be compiled.
Result<Classification> classify(const ClassifierSettings& settings, std::string_view text);
Result<Classification> classify_task(std::string_view text);
std::string classification_repr(const Classification& c);

// The keyword lists has_keywords tests.
inline constexpr int kActionList = 0;
inline constexpr int kAnalysisList = 1;
inline constexpr int kGenerationList = 2;
inline constexpr int kNegationList = 5;
Result<bool> has_keywords(int list, std::string_view text);

// (start, end, matched text, category) of every keyword match, byte offsets, by start.
using KeywordHit = std::tuple<std::uint64_t, std::uint64_t, std::string, std::string_view>;
Result<std::vector<KeywordHit>> find_all_keywords(std::string_view text);

}  // namespace ombrix::classifier
