// gcc's comparison tracing also reports floating-point comparisons, which libFuzzer has no callbacks for.
// They carry no coverage signal worth having here, so the fuzzing build takes them as no-ops.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
