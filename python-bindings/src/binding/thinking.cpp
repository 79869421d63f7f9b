// Python declarations of the thinking loop detector.
#include "binding/registry.hpp"
#include "services/thinking.hpp"

// The detector's statistics as a dict.
template <>
struct ombrix::py::ToPython<ombrix::thinking::DetectorStats> {
    // Builds a dict with nine keys, one for each DetectorStats member and named after it; this is
    // the dict form that get_stats documents.
    static PyObject* convert(const thinking::DetectorStats& s) {
        return keyed_dict(item("total_analyzed", s.total_analyzed), item("loops_detected", s.loops_detected),
                          item("exact_matches", s.exact_matches), item("similar_matches", s.similar_matches),
                          item("stalling_detected", s.stalling_detected),
                          item("consecutive_stalls", s.consecutive_stalls), item("detection_rate", s.detection_rate),
                          item("history_size", s.history_size), item("unique_patterns", s.unique_patterns));
    }
};

namespace ombrix::bindings::thinking {

namespace core = ombrix::thinking;
using core::DetectorState;
using py::arg;

// The detection-result class is part of the module's interface, though no operation produces one.
struct PatternAnalysisRecord {
    // A default record means no loop: an empty loop type, category and guidance, a score of 0.0
    // and no matching patterns.
    bool is_loop = false;
    std::string loop_type;
    double similarity_score = 0.0;
    // Held as an unsigned 64-bit value, so the count is never negative.
    std::uint64_t matching_patterns = 0;
    std::string guidance;
    std::string category;
};

// Defaults are a repetition threshold of 3, a similarity threshold of 0.65, a window of 10 and a
// stalling threshold of 2. reset drops history and repetitions, while clear_stats zeroes only the
// statistics and keeps history, so the two are not interchangeable between tasks.
constexpr auto detector = py::record_class<DetectorState>(
    "ThinkingDetector", "Detects thinking that repeats itself or keeps announcing intent without acting.",
    py::constructor(&core::make_detector, arg("repetition_threshold", 3), arg("similarity_threshold", 0.65),
                    arg("window_size", 10), arg("stalling_threshold", 2)),
    py::method("record_thinking", &core::record_thinking,
               "Record a completed thinking block; returns (is_loop, guidance).", arg("content")),
    py::method("reset", &core::reset, "Start a new task: forget history and repetitions."),
    py::method("clear_stats", &core::clear_stats, "Zero the statistics, keep the history."),
    py::method("get_stats", &core::get_stats, "The detector's statistics as a dict."));

// Its fields map one to one onto PatternAnalysisRecord, which is defined in this file rather than
// in the core.
constexpr auto pattern_analysis = py::record_class<PatternAnalysisRecord>(
    "PatternAnalysis", "Detection result",
    py::field("is_loop", &PatternAnalysisRecord::is_loop, "Whether a loop was detected."),
    py::field("loop_type", &PatternAnalysisRecord::loop_type, "The kind of loop."),
    py::field("similarity_score", &PatternAnalysisRecord::similarity_score, "The highest similarity seen."),
    py::field("matching_patterns", &PatternAnalysisRecord::matching_patterns, "How many history entries matched."),
    py::field("guidance", &PatternAnalysisRecord::guidance, "Guidance text for the model."),
    py::field("category", &PatternAnalysisRecord::category, "The category of the thinking block."));

// Reports only whether a phrase occurs; count_circular_patterns and find_circular_patterns below
// give the count and the positions.
constexpr auto detect_circular_phrases =
    py::function("detect_circular_phrases", &core::detect_circular_phrases,
                 "Whether any circular intent phrase occurs in text.", arg("text"));
constexpr auto count_circular_patterns = py::function(
    "count_circular_patterns", &core::count_circular_patterns, "Number of circular intent phrases in text.",
    arg("text"));
// start and end count bytes, not str characters; matched_text is the phrase found at that span.
constexpr auto find_circular_patterns = py::function(
    "find_circular_patterns", &core::find_circular_patterns,
    "(start, end, matched_text) of every circular intent phrase, byte offsets, in text order.", arg("text"));

}  // namespace ombrix::bindings::thinking

// The detector and the result record are both registered as classes of this unit.
OMBRIX_CLASS_OF(thinking, detector);
OMBRIX_CLASS_OF(thinking, pattern_analysis);
OMBRIX_UNIT(thinking, detector, pattern_analysis, detect_circular_phrases, count_circular_patterns,
            find_circular_patterns);
