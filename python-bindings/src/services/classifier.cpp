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

#include "services/classifier.hpp"
#include "platform/aho_corasick.hpp"
#include "platform/message.hpp"
#include "platform/result.hpp"
#include "platform/scan.hpp"

namespace ombrix::classifier {

namespace ac = ombrix::aho_corasick;

namespace {

struct Keyword {
    std::string_view text;
    float weight;  // stored as 32-bit floats, widened for every computation
};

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
constexpr std::string_view kNegations[] = {
    "don't", "do not", "dont", "shouldn't", "should not", "wouldn't", "would not", "can't",
    "cannot", "not", "never", "without", "avoid", "skip", "ignore",
};

struct KeywordList {
    std::span<const Keyword> keywords;
    const char* category;  // also names the list in the compile-failure message
};
constexpr KeywordList kLists[5] = {
    {kAction, "action"}, {kAnalysis, "analysis"}, {kGeneration, "generation"}, {kSearch, "search"}, {kEdit, "edit"},
};

constexpr TypeInfo kTypes[6] = {
    {"Action", "action", "action", 15},       {"Analysis", "analysis", "analysis", 30},
    {"Generation", "generation", "action", 20}, {"Search", "search", "analysis", 10},
    {"Edit", "edit", "action", 15},           {"Default", "default", "default", 20},
};

enum class Reason : unsigned char { CompileFailed, kCount };

constexpr message::Table<Reason, Reason::kCount> kReasonText = {{
    "Failed to compile {} patterns",
}};

}  // namespace

// ---- automata ----------------------------------------------------------------------------------------------

struct KeywordAutomata {
    ac::Automaton lists[5];
    ac::Automaton negation;
};

// Built once per process on first use (standard kind, ASCII case-insensitive); read-only afterwards. A list
// that cannot be compiled leaves a fault that every call reports.
static Result<const KeywordAutomata*> keyword_automata() {
    static const Result<KeywordAutomata> automata = []() -> Result<KeywordAutomata> {
        KeywordAutomata out;
        std::vector<std::string_view> texts;
        for (int i = 0; i < 6; ++i) {
            texts.clear();
            if (i < 5) {
                for (const Keyword& k : kLists[i].keywords) texts.push_back(k.text);
            } else {
                texts.assign(std::begin(kNegations), std::end(kNegations));
            }
            auto built = ac::Automaton::build(texts, {ac::MatchKind::Standard, true});
            if (!built) return fault(kReasonText.format(Reason::CompileFailed, {i < 5 ? kLists[i].category : "negation"}));
            (i < 5 ? out.lists[i] : out.negation) = std::move(built).value();
        }
        return out;
    }();
    if (!automata.ok()) return automata.error();
    return &automata.value();
}

// ---- classification ----------------------------------------------------------------------------------------

Result<Classification> classify(const ClassifierSettings& settings, std::string_view text) {
    auto loaded = keyword_automata();
    if (!loaded) return loaded.error();
    const KeywordAutomata& automata = **loaded;
    // One pass collects the negations and every list's keyword matches; negation needs all of them known.
    struct Hit {
        std::uint32_t list, pattern;
        std::size_t start;
    };
    std::vector<std::size_t> negations;
    std::vector<Hit> hits;
    const ac::Automaton* all[6] = {&automata.lists[0], &automata.lists[1], &automata.lists[2],
                                   &automata.lists[3], &automata.lists[4], &automata.negation};
    ac::Automaton::for_each_match_multi(all, text, [&](std::size_t i, const ac::Match& m) {
        if (i == 5) {
            negations.push_back(m.start);
        } else {
            hits.push_back(Hit{static_cast<std::uint32_t>(i), m.pattern, m.start});
        }
    });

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
    std::size_t last_window[5] = {0, 0, 0, 0, 0};
    for (const Hit& hit : hits) {
        const double h = static_cast<double>(kLists[hit.list].keywords[hit.pattern].weight);
        const std::size_t s = hit.start;
        // A negation strictly before the keyword and at most r bytes before it negates it: the first
        // negation at or after s - r negates when it lies before s.
        const std::size_t window_start = s > r ? static_cast<std::size_t>(s - r) : 0;
        std::size_t& k = next_negation[hit.list];
        if (window_start < last_window[hit.list]) {
            k = static_cast<std::size_t>(std::lower_bound(negations.begin(), negations.end(), window_start) -
                                         negations.begin());
        } else {
            while (k < negations.size() && negations[k] < window_start) ++k;
        }
        last_window[hit.list] = window_start;
        if (k < negations.size() && negations[k] < s) {
            sums[hit.list] += h * -0.5;
            ++c.negated_count;
        } else {
            ++c.matched_count;
            const double factor = text.empty() ? 1.0 : 1.0 + w * (1.0 - static_cast<double>(s) / length);
            sums[hit.list] += h * factor;
        }
    }
    double scores[5];
    // The larger of the sum and 0.0, where a NaN sum (a NaN position weight) counts as nothing.
    for (int li = 0; li < 5; ++li) scores[li] = sums[li] > 0.0 ? sums[li] : 0.0;
    int best = 0;
    for (int li = 1; li < 5; ++li)
        if (scores[li] >= scores[best]) best = li;
    const double total = scores[0] + scores[1] + scores[2] + scores[3] + scores[4];
    c.confidence = total > 0.0 ? scores[best] / total : 0.0;
    c.task_type = c.confidence < 0.3 ? TaskType::Default : static_cast<TaskType>(best);
    return c;
}

const TypeInfo& info(TaskType t) { return kTypes[static_cast<int>(t)]; }

bool is_action(TaskType t) {
    return t == TaskType::Action || t == TaskType::Generation || t == TaskType::Edit;
}
bool is_analysis(TaskType t) { return t == TaskType::Analysis || t == TaskType::Search; }

Result<Classification> classify_task(std::string_view text) { return classify(ClassifierSettings{}, text); }

std::string classification_repr(const Classification& c) {
    char conf[400];
    std::snprintf(conf, sizeof conf, "%.2f", c.confidence);
    return std::string("ClassificationResult(type=") + info(c.task_type).name + ", confidence=" + conf +
           ", matches=" + std::to_string(c.matched_count) + ", negated=" + std::to_string(c.negated_count) + ")";
}

// ---- keyword queries ---------------------------------------------------------------------------------------

Result<bool> has_keywords(int list, std::string_view text) {
    auto loaded = keyword_automata();
    if (!loaded) return loaded.error();
    return (list < 5 ? (*loaded)->lists[list] : (*loaded)->negation).is_match(text);
}

Result<std::vector<KeywordHit>> find_all_keywords(std::string_view text) {
    auto loaded = keyword_automata();
    if (!loaded) return loaded.error();
    const KeywordAutomata& automata = **loaded;
    std::vector<KeywordHit> out;
    auto by_start = [](const KeywordHit& a, const KeywordHit& b) { return std::get<0>(a) < std::get<0>(b); };
    // Each list's matches come in text order: merged list by list, equal starts keep the list order.
    for (int li = 0; li < 5; ++li) {
        const std::size_t from = out.size();
        automata.lists[li].for_each_match(text, [&](const ac::Match& m) {
            out.emplace_back(m.start, m.end, std::string(text.substr(m.start, m.end - m.start)),
                             kLists[li].category);
        });
        scan::merge_run(out, from, by_start);
    }
    return out;
}

}  // namespace ombrix::classifier
