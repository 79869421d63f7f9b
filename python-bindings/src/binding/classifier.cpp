// Python declarations of the task classifier.
#include "binding/registry.hpp"
#include "services/classifier.hpp"

namespace ombrix::bindings::classifier {

namespace core = ombrix::classifier;
using core::Classification;
using core::ClassifierSettings;
using core::TaskType;
using py::arg;

// Builds the Python-visible name by putting "TaskType." in front of the name in the type's info
// entry. Both repr and str of TaskType below use this function, so the two always print the same
// text.
std::string task_type_repr(TaskType t) { return std::string("TaskType.") + core::info(t).name; }

// The result in the form older callers read.
PyObject* legacy_dict(const Classification& c) {
    // The coarse and lowercase names come from the type's info entry. The booleans come from the
    // same predicates the ClassificationResult properties use, so the dictionary and the
    // properties agree. needs_execution is true only for Action, even though Generation and Edit
    // also count as action tasks. source is a fixed constant and does not depend on the result.
    const core::TypeInfo& type = core::info(c.task_type);
    return py::keyed_dict(py::item("is_action_task", core::is_action(c.task_type)),
                          py::item("is_analysis_task", core::is_analysis(c.task_type)),
                          py::item("needs_execution", c.task_type == TaskType::Action),
                          py::item("coarse_task_type", std::string_view(type.coarse)),
                          py::item("confidence", c.confidence), py::item("source", core::kLegacySource),
                          py::item("task_type", std::string_view(type.lower)));
}

// TaskClassifier stores ClassifierSettings built from position_weight and negation_radius, which
// default to 0.1 and 20. classify runs core::classify with these settings on the given text.
constexpr auto task_classifier = py::record_class<ClassifierSettings>(
    "TaskClassifier", "Classifies a request by weighted keywords, with negation and a bonus for early keywords.",
    py::init<double, std::uint64_t>(arg("position_weight", 0.1), arg("negation_radius", 20)),
    py::method("classify", &core::classify, "Classify a request text.", arg("text")));

// Only the four fields are stored. Each property is recomputed from task_type every time it is
// read, so a result can never disagree with its own type. For example, an Edit result reports
// is_action_task True and needs_execution False.
constexpr auto classification_result = py::record_class<Classification>(
    "ClassificationResult", "The outcome of classifying a request.",
    py::field("task_type", &Classification::task_type, "The chosen task type."),
    py::field("confidence", &Classification::confidence, "Share of the chosen type's score in the total score."),
    py::field("matched_count", &Classification::matched_count, "Keyword matches that were not negated."),
    py::field("negated_count", &Classification::negated_count, "Keyword matches that were negated."),
    py::property(
        "recommended_tool_budget", +[](const Classification& c) { return core::info(c.task_type).budget; },
        "Tool calls to budget for this type."),
    py::property(
        "is_action_task", +[](const Classification& c) { return core::is_action(c.task_type); },
        "True for Action, Generation and Edit."),
    py::property(
        "is_analysis_task", +[](const Classification& c) { return core::is_analysis(c.task_type); },
        "True for Analysis and Search."),
    py::property(
        "is_generation_task", +[](const Classification& c) { return c.task_type == TaskType::Generation; },
        "True for Generation."),
    py::property(
        "needs_execution", +[](const Classification& c) { return c.task_type == TaskType::Action; },
        "True for Action."),
    py::method("to_legacy_dict", &legacy_dict, "The result as the older dictionary form."),
    py::repr(&core::classification_repr));

// Registers the six variants under enum behaviour. repr and str share task_type_repr, so printing
// a member and showing its repr give the same text.
constexpr auto task_type = py::record_class<TaskType>(
    "TaskType", "Task type enumeration",  //
    py::variant("Action", TaskType::Action), py::variant("Analysis", TaskType::Analysis),
    py::variant("Generation", TaskType::Generation), py::variant("Search", TaskType::Search),
    py::variant("Edit", TaskType::Edit), py::variant("Default", TaskType::Default), py::repr(&task_type_repr),
    py::str(&task_type_repr), py::enum_behaviour);

// Uses the default ClassifierSettings, so callers do not need to build a TaskClassifier first.
constexpr auto classify_task = py::function(
    "classify_task", &core::classify_task, "Classify a request text with the default settings.", arg("text"));
// All four keyword checks bind the same core::has_keywords. py::fixed supplies the keyword list
// ahead of the text, so from Python each check takes only text and differs from the others only in
// its list.
constexpr auto has_action_keywords =
    py::function("has_action_keywords", &core::has_keywords, "Whether any action keyword occurs.",
                 py::fixed<core::kActionList>, arg("text"));
constexpr auto has_analysis_keywords =
    py::function("has_analysis_keywords", &core::has_keywords, "Whether any analysis keyword occurs.",
                 py::fixed<core::kAnalysisList>, arg("text"));
constexpr auto has_generation_keywords =
    py::function("has_generation_keywords", &core::has_keywords, "Whether any generation keyword occurs.",
                 py::fixed<core::kGenerationList>, arg("text"));
constexpr auto has_negation = py::function("has_negation", &core::has_keywords, "Whether any negation occurs.",
                                                  py::fixed<core::kNegationList>, arg("text"));
// Offsets are byte offsets, so with non-ASCII text they do not match Python string indices.
// Slicing the Python str with them can land on the wrong characters.
constexpr auto find_all_keywords = py::function(
    "find_all_keywords", &core::find_all_keywords,
    "(start, end, matched_text, category) of every keyword match, byte offsets, by start.", arg("text"));

}  // namespace ombrix::bindings::classifier

// The three record classes are tied to the classifier unit before OMBRIX_UNIT lists them along
// with the six functions.
OMBRIX_CLASS_OF(classifier, task_classifier);
OMBRIX_CLASS_OF(classifier, classification_result);
OMBRIX_CLASS_OF(classifier, task_type);
OMBRIX_UNIT(classifier, task_classifier, classification_result, task_type, classify_task, has_action_keywords,
            has_analysis_keywords, has_generation_keywords, has_negation, find_all_keywords);
