// The limits a check is judged against, as the history keeps them in its
// settings: `tolerance`, the limit on |difference| (one number, or ranges of
// the blackbody temperature with a last bare number for elsewhere), and
// `guard-band`, the expanded uncertainty of the reference. Pure functions:
// texts in, limits and verdicts out; no database, no locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* DEFAULT_TOLERANCE_TEXT = "0.3";
inline constexpr const char* DEFAULT_GUARD_BAND_TEXT = "0";

// Hundredths of a degree Celsius; a limit or a bound typed in Fahrenheit
// need not be a whole number of them.
struct LimitRange {
    double low = 0;  // blackbody temperature, inclusive
    double high = 0; // inclusive
    double limit = 0;
};

struct Limits {
    std::vector<LimitRange> ranges;
    double elsewhere = 0;
};

// "0.3", or "35.5..42.0=0.2,0.3": ranges of the blackbody temperature
// (inclusive, not overlapping) each with its limit, and a last bare number
// for every other temperature. Numbers are plain decimals with at most two
// places, in degrees Celsius or, with `fahrenheit`, in degrees Fahrenheit
// (a bound as a temperature, a limit as a difference). nullopt with `error`
// naming the fault.
std::optional<Limits> parse_limits(const std::string& text, bool fahrenheit, std::string& error);
// "0.05": one plain decimal, 0 or more. nullopt with `error`.
std::optional<double> parse_guard_band(const std::string& text, bool fahrenheit,
                                       std::string& error);

// The limit for a check against a blackbody at `blackbodyHundredths` C.
double limit_for(const Limits& limits, std::uint32_t blackbodyHundredths);

// NotJudged: kept while the history had no settings (a damaged file's
// could not be read), until the tolerance or the guard band is set.
enum class Verdict { Pass, Conditional, Fail, NotJudged };
// With guard band w: pass when |d| <= limit - w, fail when |d| > limit + w,
// conditional in between. With w = 0 there is no conditional.
Verdict judge(std::int32_t differenceHundredths, double limit, double guardBand);
const char* verdict_text(Verdict v);
std::optional<Verdict> verdict_named(const std::string& text);

// How the guard band w of a verdict is chosen (setting decision.rule):
// simple acceptance (w = 0), guarded acceptance (w = U, the reference's
// expanded uncertainty at the blackbody's temperature), or the guard band
// the lab typed (guard-band).
enum class Decision { Simple, Guarded, Manual };
inline constexpr const char* DEFAULT_DECISION_TEXT = "manual";
inline constexpr const char* DEFAULT_COVERAGE_TEXT = "2";
const char* decision_text(Decision d); // "simple", "guarded", "manual"
std::optional<Decision> decision_named(const std::string& text);
// reference.coverage: the coverage factor k of U, a plain decimal above 0.
std::optional<double> parse_coverage(const std::string& text, std::string& error);

// The rule a verdict was decided by: the settings as they read.
struct Rule {
    std::string tolerance = DEFAULT_TOLERANCE_TEXT;
    std::string guardBand = DEFAULT_GUARD_BAND_TEXT;
    bool fahrenheit = false; // the texts are in Fahrenheit (a "what if" in F)
    Limits limits;
    double guard = 0;
    bool known = true; // false: no settings to judge by (Verdict::NotJudged)
    Decision decision = Decision::Manual;
    // reference.uncertainty and reference.coverage; an empty text: U not stated.
    std::string uncertainty;
    std::string coverage = DEFAULT_COVERAGE_TEXT;
    Limits uncertainties;
};
// Both texts parsed; nullopt with `error` naming the setting and the fault.
std::optional<Rule> make_rule(const std::string& tolerance, const std::string& guardBand,
                              bool fahrenheit, std::string& error);
// Empty unless the guard band is at or above the smallest limit of the
// tolerance (both in degrees Celsius, as the settings hold them), where no
// check could pass: then the fault naming both ("the guard band 0.3 is not
// below the smallest limit of the tolerance 35.5..42.0=0.3,0.4 (0.30): no
// check could pass"). Texts that do not parse are the other faults' to tell.
std::string guard_band_problem(const std::string& tolerance, const std::string& guardBand);


// The rule's decision and the reference's uncertainty set in `rule`: false
// with `error` naming the setting and the fault (guarded acceptance needs
// a stated uncertainty).
bool set_decision(Rule& rule, const std::string& decision, const std::string& uncertainty,
                  const std::string& coverage, std::string& error);
// The guard band w of a check against a blackbody at `blackbodyHundredths` C.
double guard_for(const Rule& rule, std::uint32_t blackbodyHundredths);
// U at that temperature; nullopt when the rule states none.
std::optional<double> uncertainty_for(const Rule& rule, std::uint32_t blackbodyHundredths);
// "tolerance=35.5..42.0=0.2,0.3 guard-band=0.05" (with " F" for a rule in
// F), then " uncertainty=0.05 k=2" where U is stated and " decision=simple"
// or " decision=guarded" for a rule other than the manual guard band.
std::string rule_text(const Rule& rule);
// After the rule's text, for a verdict decided on the worst case a file's
// tenths allow rather than on the meter's hundredths.
inline constexpr const char* IMPORT_PRECISION_NOTE = " on import precision";
bool decided_on_import_precision(const std::string& ruleText);
// A kept rule's text read back; nullopt for a text rule_text() does not
// write.
std::optional<Rule> rule_from_text(const std::string& text);

// A difference or a limit to the hundredth the meter gives, in the unit:
// "0.35", "-0.35"; in Fahrenheit scaled by 9/5 without offset and cut off
// as the meter's own texts are ("0.63"): the record's own rule for such
// texts (limit_hundredths_text).
std::string hundredths_text(double hundredthsCelsius, bool fahrenheit);
