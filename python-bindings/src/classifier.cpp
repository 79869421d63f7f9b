// Guessing the kind of work a request asks for from weighted keyword lists, with negation and a bonus for
// keywords early in the text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/aho_corasick.hpp"
#include "platform/result.hpp"
#include "platform/scan.hpp"

namespace ombrix::classifier {

namespace ac = ombrix::aho_corasick;

// The values 0 to 4 double as indexes into kLists and, with Default at 5, into kTypes. classify
// turns the index of the best list straight into a TaskType, so the order here, in kLists and in
// kTypes must stay the same.
enum class TaskType : std::uint8_t { Action = 0, Analysis = 1, Generation = 2, Search = 3, Edit = 4, Default = 5 };

namespace {

// One pattern and its weight. Every non-negated match of the pattern adds the weight, scaled by
// position, to its list's sum.
struct Keyword {
    std::string_view text;
    float weight;  // stored as 32-bit floats, widened for every computation
};

// A multi-word entry such as "what is" is matched as one pattern, space included, so it is scored
// once rather than as separate words.
constexpr Keyword kAction[] = {
    {"execute", 1.0f}, {"apply", 1.0f}, {"run", 0.9f},     {"deploy", 1.0f}, {"build", 0.8f},
    {"install", 0.9f}, {"start", 0.7f}, {"stop", 0.7f},    {"restart", 0.8f}, {"test", 0.8f},
    {"commit", 0.9f},  {"push", 0.8f},  {"pull", 0.7f},    {"merge", 0.8f},
};
constexpr Keyword kAnalysis[] = {
    {"analyze", 1.0f},   {"explore", 1.0f},  {"review", 0.9f},   {"understand", 0.9f}, {"explain", 0.9f},
    {"describe", 0.8f},  {"investigate", 0.9f}, {"examine", 0.9f}, {"study", 0.8f},    {"assess", 0.8f},
    {"evaluate", 0.8f},  {"summarize", 0.8f}, {"overview", 0.7f}, {"what is", 0.8f},   {"what does", 0.8f},
    {"how does", 0.8f},  {"why does", 0.7f},
};
constexpr Keyword kGeneration[] = {
    {"create", 1.0f}, {"generate", 1.0f}, {"write", 0.9f},      {"implement", 1.0f}, {"add", 0.8f},
    {"new", 0.7f},    {"scaffold", 0.9f}, {"initialize", 0.8f}, {"setup", 0.8f},     {"bootstrap", 0.9f},
};
constexpr Keyword kSearch[] = {
    {"find", 1.0f},     {"search", 1.0f},   {"locate", 0.9f},     {"grep", 1.0f},
    {"look for", 0.9f}, {"where is", 0.9f}, {"which file", 0.8f}, {"list", 0.7f},
};
constexpr Keyword kEdit[] = {
    {"modify", 1.0f}, {"refactor", 1.0f}, {"fix", 1.0f},     {"update", 0.9f},  {"change", 0.8f},
    {"edit", 0.9f},   {"rename", 0.9f},   {"move", 0.7f},    {"delete", 0.8f},  {"remove", 0.8f},
    {"replace", 0.9f}, {"improve", 0.8f}, {"optimize", 0.9f}, {"clean up", 0.8f}, {"debug", 0.9f},
};
// Each negation match counts only by its start offset. It can cancel a keyword that starts after
// it, at most negation_radius bytes later.
constexpr std::string_view kNegations[] = {
    "don't", "do not", "dont", "shouldn't", "should not", "wouldn't", "would not", "can't",
    "cannot", "not", "never", "without", "avoid", "skip", "ignore",
};

// A keyword list together with its category name, which find_all_keywords also reports.
struct KeywordList {
    std::span<const Keyword> keywords;
    const char* category;  // also names the list in the compile-failure message
};
// The position in this array is the list number used by classify, has_keywords and
// find_all_keywords (0 action, 1 analysis, 2 generation, 3 search, 4 edit).
constexpr KeywordList kLists[5] = {
    {kAction, "action"}, {kAnalysis, "analysis"}, {kGeneration, "generation"}, {kSearch, "search"}, {kEdit, "edit"},
};

// Read-only facts per task type, looked up by TaskType value through info().
struct TypeInfo {
    const char* name;    // member name
    const char* lower;   // lower-case name
    const char* coarse;  // coarse type
    std::uint64_t budget;
};
// budget is what recommended_tool_budget reports. coarse folds Generation and Edit into "action"
// and Search into "analysis" for the legacy dict.
constexpr TypeInfo kTypes[6] = {
    {"Action", "action", "action", 15},       {"Analysis", "analysis", "analysis", 30},
    {"Generation", "generation", "action", 20}, {"Search", "search", "analysis", 10},
    {"Edit", "edit", "action", 15},           {"Default", "default", "default", 20},
};

namespace msg {
// Names the list that failed, for example "Failed to compile negation patterns".
inline std::string compile_failed(const char* what) { return std::string("Failed to compile ") + what + " patterns"; }
// Reported as "source" in the legacy dict.
constexpr const char* kSource = "native";
}  // namespace msg

}  // namespace

// ---- automata ----------------------------------------------------------------------------------------------

struct KeywordAutomata {
    // lists[i] holds the patterns of kLists[i], and negation holds kNegations. Both classify and
    // has_keywords rely on this.
    ac::Automaton lists[5];
    ac::Automaton negation;
};

// Built once per process on first use (standard kind, ASCII case-insensitive); read-only afterwards. A list
// that cannot be compiled leaves a fault that every call reports.
static Result<const KeywordAutomata*> keyword_automata() {
    // A function-local static is initialised once, even with concurrent first calls. The Result is
    // stored as well, so a build failure stays and every later call returns the same fault.
    static const Result<KeywordAutomata> automata = []() -> Result<KeywordAutomata> {
        KeywordAutomata out;
        std::vector<std::string_view> texts;
        // Rounds 0 to 4 build the keyword lists and round 5 builds the negation automaton. texts
        // is reused and only borrows the static pattern strings.
        for (int i = 0; i < 6; ++i) {
            texts.clear();
            if (i < 5) {
                for (const Keyword& k : kLists[i].keywords) texts.push_back(k.text);
            } else {
                texts.assign(std::begin(kNegations), std::end(kNegations));
            }
            // Standard match kind, and true asks for ASCII case-insensitive matching, so "Deploy"
            // and "DEPLOY" both match "deploy".
            auto built = ac::Automaton::build(texts, {ac::MatchKind::Standard, true});
            // The first list that fails to compile ends the build, and the lists after it are
            // never built.
            if (!built) return fault(msg::compile_failed(i < 5 ? kLists[i].category : "negation"));
            (i < 5 ? out.lists[i] : out.negation) = std::move(built).value();
        }
        return out;
    }();
    // The pointer refers to the static object, so it stays valid for the life of the process.
    if (!automata.ok()) return automata.error();
    return &automata.value();
}

// ---- classification ----------------------------------------------------------------------------------------

struct ClassifierSettings {
    // Default bonus scale for early keywords. At 0.1 a keyword at offset 0 weighs 1.1 times its
    // listed weight.
    double position_weight = 0.1;
    // Size of the negation window in bytes before a keyword's start.
    std::uint64_t negation_radius = 20;
};

// matched_count and negated_count together count every keyword match over all five lists.
struct Classification {
    TaskType task_type = TaskType::Default;
    double confidence = 0.0;
    std::uint64_t matched_count = 0;
    std::uint64_t negated_count = 0;
};

// Fails only when the automata could not be built. Text with no matches yields Default with
// confidence 0.
Result<Classification> classify(const ClassifierSettings& settings, std::string_view text) {
    auto loaded = keyword_automata();
    if (!loaded) return loaded.error();
    const KeywordAutomata& automata = **loaded;
    // One pass collects the negations and every list's keyword matches; negation needs all of them known.
    struct Hit {
        // list is 0 to 4 and selects kLists. pattern indexes that list's keywords in build order.
        std::uint32_t list, pattern;
        std::size_t start;
    };
    std::vector<std::size_t> negations;
    std::vector<Hit> hits;
    // The index passed to the callback is the position in this array, so 5 means a negation.
    const ac::Automaton* all[6] = {&automata.lists[0], &automata.lists[1], &automata.lists[2],
                                   &automata.lists[3], &automata.lists[4], &automata.negation};
    ac::Automaton::for_each_match_multi(all, text, [&](std::size_t i, const ac::Match& m) {
        if (i == 5) {
            negations.push_back(m.start);
        } else {
            hits.push_back(Hit{static_cast<std::uint32_t>(i), m.pattern, m.start});
        }
    });

    // Used only to compute the position bonus. It is zero only for empty text.
    const double length = static_cast<double>(text.size());
    const double w = settings.position_weight;
    const std::uint64_t r = settings.negation_radius;
    Classification c;
    // Each list's matches stay in text order within `hits`, so every sum adds in the same order as a
    // separate pass over that list would.
    double sums[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    // Per list, the first negation at or after the window start of that list's latest keyword. A list's
    // matches do not overlap, so their starts, and with them the window starts, only grow: the pointer
    // only moves forward, and all keywords together cost one walk over the negations per list. A window
    // start that went back would take a binary search instead.
    std::size_t next_negation[5] = {0, 0, 0, 0, 0};
    // The window start of the previous keyword in each list. A smaller new start triggers the
    // binary-search branch.
    std::size_t last_window[5] = {0, 0, 0, 0, 0};
    for (const Hit& hit : hits) {
        const double h = static_cast<double>(kLists[hit.list].keywords[hit.pattern].weight);
        const std::size_t s = hit.start;
        // A negation strictly before the keyword and at most r bytes before it negates it: the first
        // negation at or after s - r negates when it lies before s.
        const std::size_t window_start = s > r ? static_cast<std::size_t>(s - r) : 0;
        std::size_t& k = next_negation[hit.list];
        // lower_bound finds the first negation at or after window_start. This assumes negations
        // are in ascending order.
        if (window_start < last_window[hit.list]) {
            k = static_cast<std::size_t>(std::lower_bound(negations.begin(), negations.end(), window_start) -
                                         negations.begin());
        } else {
            while (k < negations.size() && negations[k] < window_start) ++k;
        }
        last_window[hit.list] = window_start;
        // Example: a keyword at 30 with r = 20 and a negation at 15. The pointer stops at 15,
        // which lies in [10, 30), so the keyword is negated. A negation at 30 itself does not
        // count.
        if (k < negations.size() && negations[k] < s) {
            // A negated keyword subtracts half its weight, so "deploy" at 1.0 takes 0.5 off the
            // action sum.
            sums[hit.list] += h * -0.5;
            ++c.negated_count;
        } else {
            ++c.matched_count;
            // With w = 0.1 and length 100, a keyword at 0 gets factor 1.1, at 50 it gets 1.05, and
            // near the end it gets about 1.0. A negative w turns the bonus into a penalty.
            const double factor = text.empty() ? 1.0 : 1.0 + w * (1.0 - static_cast<double>(s) / length);
            sums[hit.list] += h * factor;
        }
    }
    double scores[5];
    // The larger of the sum and 0.0, where a NaN sum (a NaN position weight) counts as nothing.
    for (int li = 0; li < 5; ++li) scores[li] = sums[li] > 0.0 ? sums[li] : 0.0;
    // Ties go to the later list because of >=. If every score is 0, best ends at 4, but confidence
    // 0 then selects Default.
    int best = 0;
    for (int li = 1; li < 5; ++li)
        if (scores[li] >= scores[best]) best = li;
    // Negative sums were already clamped to 0, so total is never below scores[best].
    const double total = scores[0] + scores[1] + scores[2] + scores[3] + scores[4];
    // Example: action scores 2.0 and edit scores 1.0, so confidence is 2 / 3 ≈ 0.67.
    c.confidence = total > 0.0 ? scores[best] / total : 0.0;
    // Below 0.3 the winner is too weak. Example: equal scores in all five lists give 0.2 and
    // return Default.
    c.task_type = c.confidence < 0.3 ? TaskType::Default : static_cast<TaskType>(best);
    return c;
}

// Valid for all six enum values, since kTypes has one entry per value.
static const TypeInfo& info(TaskType t) { return kTypes[static_cast<int>(t)]; }

// Agrees with the "action" coarse type in kTypes.
static bool is_action(TaskType t) {
    return t == TaskType::Action || t == TaskType::Generation || t == TaskType::Edit;
}
static bool is_analysis(TaskType t) { return t == TaskType::Analysis || t == TaskType::Search; }

// Uses position weight 0.1 and radius 20.
Result<Classification> classify_task(std::string_view text) { return classify(ClassifierSettings{}, text); }

std::string classification_repr(const Classification& c) {
    // "%.2f" rounds the confidence to two decimals, for example 0.666… becomes "0.67".
    char conf[400];
    std::snprintf(conf, sizeof conf, "%.2f", c.confidence);
    return std::string("ClassificationResult(type=") + info(c.task_type).name + ", confidence=" + conf +
           ", matches=" + std::to_string(c.matched_count) + ", negated=" + std::to_string(c.negated_count) + ")";
}

// ---- keyword queries ---------------------------------------------------------------------------------------

Result<bool> has_keywords(int list, std::string_view text) {
    auto loaded = keyword_automata();
    if (!loaded) return loaded.error();
    // 0 to 4 pick a keyword list. Any other value of 5 or more picks the negation automaton.
    return (list < 5 ? (*loaded)->lists[list] : (*loaded)->negation).is_match(text);
}

using KeywordHit = std::tuple<std::uint64_t, std::uint64_t, std::string, std::string_view>;

// Lists matches of all five keyword lists. Negations are not included and no negation filtering is
// applied.
Result<std::vector<KeywordHit>> find_all_keywords(std::string_view text) {
    auto loaded = keyword_automata();
    if (!loaded) return loaded.error();
    const KeywordAutomata& automata = **loaded;
    std::vector<KeywordHit> out;
    // Compares starts only, so matches with equal starts keep the order in which they were
    // appended.
    auto by_start = [](const KeywordHit& a, const KeywordHit& b) { return std::get<0>(a) < std::get<0>(b); };
    // Each list's matches come in text order: merged list by list, equal starts keep the list order.
    for (int li = 0; li < 5; ++li) {
        // Where this list's run begins. merge_run merges it into the already ordered prefix.
        const std::size_t from = out.size();
        automata.lists[li].for_each_match(text, [&](const ac::Match& m) {
            // Copies the matched bytes from the input. The category points to a static string that
            // outlives the result.
            out.emplace_back(m.start, m.end, std::string(text.substr(m.start, m.end - m.start)),
                             kLists[li].category);
        });
        scan::merge_run(out, from, by_start);
    }
    return out;
}

}  // namespace ombrix::classifier

// ---------------------------------------------------------------------------------------------------
// Bindings

#include "binding.hpp"

OMBRIX_RECORD(ombrix::classifier::TaskType);
OMBRIX_RECORD(ombrix::classifier::ClassifierSettings);
OMBRIX_RECORD(ombrix::classifier::Classification);

namespace ombrix::classifier {

namespace py = ombrix::py;

// ---- TaskType

static std::string task_type_repr(const TaskType& t) { return std::string("TaskType.") + info(t).name; }
// Gives 0 to 5, the same values as the enum.
static std::int64_t task_type_int(const TaskType& t) { return static_cast<std::int64_t>(t); }

// ---- ClassificationResult

static TaskType result_task_type(const Classification& c) { return c.task_type; }
static double result_confidence(const Classification& c) { return c.confidence; }
static std::uint64_t result_matched(const Classification& c) { return c.matched_count; }
static std::uint64_t result_negated(const Classification& c) { return c.negated_count; }
// Looked up from kTypes, for example 30 for Analysis and 20 for Default.
static std::uint64_t result_budget(const Classification& c) { return info(c.task_type).budget; }
static bool result_is_action(const Classification& c) { return is_action(c.task_type); }
static bool result_is_analysis(const Classification& c) { return is_analysis(c.task_type); }
static bool result_is_generation(const Classification& c) { return c.task_type == TaskType::Generation; }
static bool result_needs_execution(const Classification& c) { return c.task_type == TaskType::Action; }

// Keys are inserted in a fixed order. Any conversion or insertion failure throws, and the partly
// filled dict is released by its Owned holder.
static py::Owned result_legacy_dict(const Classification& c) {
    py::Owned dict = py::Owned::checked(PyDict_New());
    // PyDict_SetItemString does not steal item, so Owned drops this reference once the dict holds
    // its own.
    auto put = [&](const char* key, auto value) {
        py::Owned item(py::to_py(value));
        if (PyDict_SetItemString(dict.get(), key, item.get()) < 0) py::throw_null_result();
    };
    put("is_action_task", is_action(c.task_type));
    put("is_analysis_task", is_analysis(c.task_type));
    put("needs_execution", c.task_type == TaskType::Action);
    put("coarse_task_type", std::string_view(info(c.task_type).coarse));
    put("confidence", c.confidence);
    put("source", std::string_view(msg::kSource));
    put("task_type", std::string_view(info(c.task_type).lower));
    return dict;
}

// ---- TaskClassifier and the functions

static ClassifierSettings py_new_classifier(py::Defaulted<double> position_weight,
                                            py::Defaulted<std::uint64_t> negation_radius) {
    // An omitted argument falls back to the same defaults as ClassifierSettings.
    return ClassifierSettings{position_weight.value_or(0.1), negation_radius.value_or(20)};
}
static Result<Classification> py_classify(const ClassifierSettings& s, std::string_view text) {
    return classify(s, text);
}
// Lists 0, 1 and 2 and the negation set (5) are exposed here. Search and edit have no own query.
static Result<bool> py_has_action(std::string_view text) { return has_keywords(0, text); }
static Result<bool> py_has_analysis(std::string_view text) { return has_keywords(1, text); }
static Result<bool> py_has_generation(std::string_view text) { return has_keywords(2, text); }
static Result<bool> py_has_negation(std::string_view text) { return has_keywords(5, text); }

}  // namespace ombrix::classifier

using namespace ombrix::classifier;

// Each Python instance stores only a ClassifierSettings, and classify reads the shared automata.
OMBRIX_CLASS(TaskClassifier, ClassifierSettings,
             "TaskClassifier(position_weight=0.1, negation_radius=20)\n--\n\n"
             "Classifies a request by weighted keywords, with negation and a bonus for early keywords.",
             constructor<py_new_classifier>("position_weight", "negation_radius"),
             method<py_classify>("classify", "classify($self, text)\n--\n\nClassify a request text.", "text"))

OMBRIX_CLASS(ClassificationResult, Classification, "The outcome of classifying a request.",
             getter<result_task_type>("task_type", "The chosen task type."),
             getter<result_confidence>("confidence", "Share of the chosen type's score in the total score."),
             getter<result_matched>("matched_count", "Keyword matches that were not negated."),
             getter<result_negated>("negated_count", "Keyword matches that were negated."),
             getter<result_budget>("recommended_tool_budget", "Tool calls to budget for this type."),
             getter<result_is_action>("is_action_task", "True for Action, Generation and Edit."),
             getter<result_is_analysis>("is_analysis_task", "True for Analysis and Search."),
             getter<result_is_generation>("is_generation_task", "True for Generation."),
             getter<result_needs_execution>("needs_execution", "True for Action."),
             method<result_legacy_dict>("to_legacy_dict",
                                        "to_legacy_dict($self)\n--\n\nThe result as the older dictionary form."),
             repr<classification_repr>())

OMBRIX_CLASS(TaskType, TaskType, "Task type enumeration",
             variant("Action", TaskType::Action), variant("Analysis", TaskType::Analysis),
             variant("Generation", TaskType::Generation), variant("Search", TaskType::Search),
             variant("Edit", TaskType::Edit), variant("Default", TaskType::Default),
             repr<task_type_repr>(), str<task_type_repr>(), as_int<task_type_int>(),
             enum_equality(), unhashable())

OMBRIX_FUNCTION(classify_task, classify_task,
                "classify_task(text)\n--\n\nClassify a request text with the default settings.", "text")
OMBRIX_FUNCTION(has_action_keywords, py_has_action,
                "has_action_keywords(text)\n--\n\nWhether any action keyword occurs.", "text")
OMBRIX_FUNCTION(has_analysis_keywords, py_has_analysis,
                "has_analysis_keywords(text)\n--\n\nWhether any analysis keyword occurs.", "text")
OMBRIX_FUNCTION(has_generation_keywords, py_has_generation,
                "has_generation_keywords(text)\n--\n\nWhether any generation keyword occurs.", "text")
OMBRIX_FUNCTION(has_negation, py_has_negation,
                "has_negation(text)\n--\n\nWhether any negation occurs.", "text")
OMBRIX_FUNCTION(find_all_keywords, find_all_keywords,
                "find_all_keywords(text)\n--\n\n"
                "(start, end, matched_text, category) of every keyword match, byte offsets, by start.",
                "text")
