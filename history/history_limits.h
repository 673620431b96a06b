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

enum class Verdict { Pass, Conditional, Fail };
// With guard band w: pass when |d| <= limit - w, fail when |d| > limit + w,
// conditional in between. With w = 0 there is no conditional.
Verdict judge(std::int32_t differenceHundredths, double limit, double guardBand);
const char* verdict_text(Verdict v);
std::optional<Verdict> verdict_named(const std::string& text);

// The rule a verdict was decided by: the two settings as they read.
struct Rule {
    std::string tolerance = DEFAULT_TOLERANCE_TEXT;
    std::string guardBand = DEFAULT_GUARD_BAND_TEXT;
    bool fahrenheit = false; // the texts are in Fahrenheit (a "what if" in F)
    Limits limits;
    double guard = 0;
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

// "tolerance=35.5..42.0=0.2,0.3 guard-band=0.05" (with " F" for a rule in F).
std::string rule_text(const Rule& rule);

// A difference or a limit to the hundredth the meter gives, in the unit:
// "0.35", "-0.35"; in Fahrenheit scaled by 9/5 without offset and cut off
// as the meter's own texts are ("0.63"): the record's own rule for such
// texts (limit_hundredths_text).
std::string hundredths_text(double hundredthsCelsius, bool fahrenheit);
