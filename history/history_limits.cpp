/*
 * Turns the tolerance, guard band, uncertainty and coverage texts of the settings into a Rule, and
 * judges a difference against it. Every number goes through decimal() as whole hundredths in the
 * unit typed, then is converted, so ranges, limits and guard bands are all compared in Celsius
 * hundredths. make_rule must come before set_decision, which parses the uncertainty in the rule's
 * unit. limit_for and guard_for then pick the limit and guard band for one blackbody temperature,
 * and judge() turns them into a verdict. rule_text writes a rule as one line of key=value words,
 * which rule_from_text reads back through the same two steps.
 */
#include "history/history_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "protocol/record.h"

namespace {

// A limit typed in Fahrenheit stands for a Celsius value that is no whole
// number of hundredths: a hair of slack keeps 0.54 F equal to 0.3 C.
constexpr double SLACK = 1e-6;
constexpr double MAX_DEGREES = 1000;

// A plain decimal with at most two places, as hundredths.
std::optional<long> decimal(const std::string& text) {
    // Splits at the first dot: "12.5" gives 1200 + 5 × 10 = 1250, and "12.05" gives 1205. Refused:
    // a sign, a leading or trailing dot (".5", "3."), a second dot (it lands in `part` as a
    // non-digit), more than four whole digits and more than two places.
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 4 || part.size() > 2 ||
        (dot != std::string::npos && part.empty()) ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        part.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    long value = std::atol(whole.c_str()) * 100;
    if (!part.empty()) {
        value += std::atol(part.c_str()) * (part.size() == 1 ? 10 : 1);
    }
    // At most 1000.00 in the unit typed: "1000" passes, while "1000.01" is 100001 and is refused,
    // though four whole digits alone would let 9999 through.
    if (value > MAX_DEGREES * 100) {
        return std::nullopt;
    }
    return value;
}

// In hundredths of a degree Celsius.
double as_difference(long hundredths, bool fahrenheit) {
    return difference_from_unit(static_cast<double>(hundredths), fahrenheit);
}

double as_temperature(long hundredths, bool fahrenheit) {
    return temperature_from_unit(static_cast<double>(hundredths), fahrenheit);
}

std::string number_problem(const std::string& what, const std::string& text) {
    return what + " '" + text + "' is not a plain decimal with at most two places";
}

} // namespace

// Reads "LOW..HIGH=LIMIT,…,LIMIT": ranges in any order, then a bare limit for every other
// temperature, which must be present and last. In Celsius, "0..50=0.3,0.5" gives one range from 0
// to 5000 with limit 30, and elsewhere 50. The first fault found sets `error`, and nothing is
// returned.
std::optional<Limits> parse_limits(const std::string& text, bool fahrenheit, std::string& error) {
    Limits limits;
    if (text.empty()) {
        error = "the tolerance is empty";
        return std::nullopt;
    }
    std::vector<std::string> items;
    // Splitting keeps empty pieces, so "0.3," and ",0.3" each give an empty item that the next
    // loop refuses. At the last piece comma is npos, and substr takes the rest.
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        items.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    for (const std::string& item : items) {
        if (item.empty()) {
            error = "the tolerance '" + text + "' has an empty part";
            return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        const bool last = i + 1 == items.size();
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            if (!last) {
                error = "the bare limit '" + item +
                        "' must come last: it applies to every temperature outside the ranges";
                return std::nullopt;
            }
            const std::optional<long> v = decimal(item);
            if (!v) {
                error = number_problem("the limit", item);
                return std::nullopt;
            }
            limits.elsewhere = as_difference(*v, fahrenheit);
            continue;
        }
        if (last) {
            error = "the tolerance '" + text +
                    "' ends in a range: a last bare limit must say what applies elsewhere";
            return std::nullopt;
        }
        // The split is at the first '=', so "1..2=3=4" leaves the limit text "3=4", which
        // decimal() refuses.
        const std::string range = item.substr(0, equals);
        const std::string limitText = item.substr(equals + 1);
        const std::size_t dots = range.find("..");
        if (dots == std::string::npos) {
            error = "the range '" + range + "' is not LOW..HIGH";
            return std::nullopt;
        }
        const std::string lowText = range.substr(0, dots);
        const std::string highText = range.substr(dots + 2);
        const std::optional<long> low = decimal(lowText);
        const std::optional<long> high = decimal(highText);
        const std::optional<long> limit = decimal(limitText);
        if (!low || !high) {
            error = number_problem("the temperature", !low ? lowText : highText);
            return std::nullopt;
        }
        if (!limit) {
            error = number_problem("the limit", limitText);
            return std::nullopt;
        }
        if (*low > *high) {
            error = "the range '" + range + "' ends below its start";
            return std::nullopt;
        }
        // Range ends go through the temperature conversion and the limit through the difference
        // conversion: an end is a reading, while the limit is a size of difference.
        LimitRange r{as_temperature(*low, fahrenheit), as_temperature(*high, fahrenheit),
                     as_difference(*limit, fahrenheit)};
        // Ends are inclusive and widened by SLACK, so "0..50" and "50..60" overlap at 50. A bare
        // item can only be last, so every item before it is a range and ranges[k] came from
        // items[k], which names it in the message.
        for (std::size_t k = 0; k < limits.ranges.size(); ++k) {
            const LimitRange& o = limits.ranges[k];
            if (r.low <= o.high + SLACK && o.low <= r.high + SLACK) {
                error = "the range '" + range + "' overlaps the range '" +
                        items[k].substr(0, items[k].find('=')) + "'";
                return std::nullopt;
            }
        }
        limits.ranges.push_back(r);
    }
    return limits;
}

std::optional<double> parse_guard_band(const std::string& text, bool fahrenheit,
                                       std::string& error) {
    const std::optional<long> v = decimal(text);
    if (!v) {
        error = number_problem("the guard band", text);
        return std::nullopt;
    }
    return as_difference(*v, fahrenheit);
}

// `blackbody` is compared as Celsius hundredths against the range ends. The first range holding it
// gives its limit, else the bare one applies: with "0..50=0.3,0.5", a blackbody of 5000 gets 30
// and 5001 gets 50.
double limit_for(const Limits& limits, std::uint32_t blackbody) {
    const double t = blackbody;
    for (const LimitRange& r : limits.ranges) {
        if (t >= r.low - SLACK && t <= r.high + SLACK) {
            return r.limit;
        }
    }
    return limits.elsewhere;
}

// With limit 30 and guard band 5 (hundredths), a |difference| up to 25 passes, 26 to 35 is
// conditional, and 36 or more fails. With guard band 0 nothing is conditional. The sign of the
// difference never matters.
Verdict judge(std::int32_t difference, double limit, double guardBand) {
    const double d = std::abs(static_cast<double>(difference));
    if (d <= limit - guardBand + SLACK) {
        return Verdict::Pass;
    }
    return d > limit + guardBand + SLACK ? Verdict::Fail : Verdict::Conditional;
}

// Fail, and any value outside the enum, fall through to "fail". verdict_named below relies on
// these texts being distinct and matches them exactly, case included.
const char* verdict_text(Verdict v) {
    switch (v) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Conditional:
        return "conditional";
    case Verdict::NotJudged:
        return "not judged";
    case Verdict::Fail:
        break;
    }
    return "fail";
}

std::optional<Verdict> verdict_named(const std::string& text) {
    for (Verdict v : {Verdict::Pass, Verdict::Conditional, Verdict::Fail, Verdict::NotJudged}) {
        if (text == verdict_text(v)) {
            return v;
        }
    }
    return std::nullopt;
}

// Both texts are kept as typed so that rule_text can write them back. `error` says which setting
// failed, as "tolerance: …" or "guard-band: …".
std::optional<Rule> make_rule(const std::string& tolerance, const std::string& guardBand,
                              bool fahrenheit, std::string& error) {
    Rule rule;
    rule.tolerance = tolerance;
    rule.guardBand = guardBand;
    rule.fahrenheit = fahrenheit;
    std::string fault;
    const std::optional<Limits> limits = parse_limits(tolerance, fahrenheit, fault);
    if (!limits) {
        error = "tolerance: " + fault;
        return std::nullopt;
    }
    const std::optional<double> guard = parse_guard_band(guardBand, fahrenheit, fault);
    if (!guard) {
        error = "guard-band: " + fault;
        return std::nullopt;
    }
    rule.limits = *limits;
    rule.guard = *guard;
    return rule;
}

const char* decision_text(Decision d) {
    switch (d) {
    case Decision::Simple:
        return "simple";
    case Decision::Guarded:
        return "guarded";
    case Decision::Manual:
        break;
    }
    return "manual";
}

std::optional<Decision> decision_named(const std::string& text) {
    for (Decision d : {Decision::Simple, Decision::Guarded, Decision::Manual}) {
        if (text == decision_text(d)) {
            return d;
        }
    }
    return std::nullopt;
}

// Returns the factor itself, not hundredths: "2" gives 2.0 and "0.5" gives 0.5. Zero is refused.
std::optional<double> parse_coverage(const std::string& text, std::string& error) {
    const std::optional<long> v = decimal(text);
    if (!v || *v == 0) {
        error = "the coverage factor '" + text +
                "' is not a plain decimal above 0 with at most "
                "two places";
        return std::nullopt;
    }
    return static_cast<double>(*v) / 100;
}

// Checks everything before touching `rule`, so on false the rule stays as it was. The uncertainty
// is read in rule.fahrenheit, so make_rule must have set that first. Guarded needs an uncertainty,
// since its guard band is the uncertainty itself. The coverage is only checked here and is kept as
// text.
bool set_decision(Rule& rule, const std::string& decision, const std::string& uncertainty,
                  const std::string& coverage, std::string& error) {
    const std::optional<Decision> d = decision_named(decision);
    if (!d) {
        error = "decision.rule takes simple, guarded or manual, not '" + decision + "'";
        return false;
    }
    std::string fault;
    Limits u;
    if (!uncertainty.empty()) {
        const std::optional<Limits> parsed = parse_limits(uncertainty, rule.fahrenheit, fault);
        if (!parsed) {
            error = "reference.uncertainty: " + fault;
            return false;
        }
        u = *parsed;
    } else if (*d == Decision::Guarded) {
        error = "decision.rule guarded takes w = U: reference.uncertainty must be set first";
        return false;
    }
    if (!parse_coverage(coverage, fault)) {
        error = "reference.coverage: " + fault;
        return false;
    }
    rule.decision = *d;
    rule.uncertainty = uncertainty;
    rule.coverage = coverage;
    rule.uncertainties = u;
    return true;
}

std::optional<double> uncertainty_for(const Rule& rule, std::uint32_t blackbody) {
    if (rule.uncertainty.empty()) {
        return std::nullopt;
    }
    return limit_for(rule.uncertainties, blackbody);
}

// Simple judges on the limit alone. Guarded uses the uncertainty at that temperature, or 0 when
// none is set. Manual, and any other value, use the typed guard band.
double guard_for(const Rule& rule, std::uint32_t blackbody) {
    switch (rule.decision) {
    case Decision::Simple:
        return 0;
    case Decision::Guarded:
        return uncertainty_for(rule, blackbody).value_or(0);
    case Decision::Manual:
        break;
    }
    return rule.guard;
}

// Empty when either text fails to parse (make_rule reports that fault) or when the guard band is
// below every limit; both are read as Celsius. With tolerance "0..50=0.3,0.5" and guard band 0.3,
// the smallest limit is 30, and 30 is not below it, so the message is returned.
std::string guard_band_problem(const std::string& tolerance, const std::string& guardBand) {
    std::string fault;
    const std::optional<Limits> limits = parse_limits(tolerance, false, fault);
    const std::optional<double> guard = parse_guard_band(guardBand, false, fault);
    if (!limits || !guard) {
        return {};
    }
    double smallest = limits->elsewhere;
    for (const LimitRange& r : limits->ranges) {
        smallest = std::min(smallest, r.limit);
    }
    if (*guard < smallest - SLACK) {
        return {};
    }
    return "the guard band " + guardBand + " is not below the smallest limit of the tolerance " +
           tolerance + " (" + hundredths_text(smallest, false) + "): no check could pass";
}

// Writes, for example, "tolerance=0..50=0.3,0.5 guard-band=0.1 F uncertainty=0.2 k=2
// decision=guarded". Uncertainty and k appear only when an uncertainty is set, and decision only
// when it is not manual.
std::string rule_text(const Rule& rule) {
    std::string text = "tolerance=" + rule.tolerance + " guard-band=" + rule.guardBand +
                       (rule.fahrenheit ? " F" : "");
    if (!rule.uncertainty.empty()) {
        text += " uncertainty=" + rule.uncertainty + " k=" + rule.coverage;
    }
    if (rule.decision != Decision::Manual) {
        text += std::string(" decision=") + decision_text(rule.decision);
    }
    return text;
}

// Words are split on single spaces, so two spaces in a row give an empty word without '=', and the
// text is refused, as it is for a repeated key. A key ends at its word's first '=', so
// "tolerance=0..50=0.3,0.5" keeps "0..50=0.3,0.5" whole.
std::optional<Rule> rule_from_text(const std::string& text) {
    std::map<std::string, std::string> words;
    bool fahrenheit = false;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t space = text.find(' ', from);
        space = space == std::string::npos ? text.size() : space;
        const std::string word = text.substr(from, space - from);
        from = space + 1;
        if (word == "F") {
            fahrenheit = true;
            continue;
        }
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos ||
            !words.emplace(word.substr(0, equals), word.substr(equals + 1)).second) {
            return std::nullopt;
        }
    }
    // take removes each key it reads, so any word still in `words` afterwards is a key no rule
    // has, and it fails the text below.
    const auto take = [&](const char* key, const char* otherwise) {
        const auto it = words.find(key);
        std::string value = it == words.end() ? otherwise : it->second;
        if (it != words.end()) {
            words.erase(it);
        }
        return value;
    };
    if (!words.contains("tolerance") || !words.contains("guard-band")) {
        return std::nullopt;
    }
    const std::string tolerance = take("tolerance", "");
    const std::string guardBand = take("guard-band", "");
    const std::string uncertainty = take("uncertainty", "");
    // An absent k or decision takes its default, while tolerance and guard-band must be present,
    // as checked above.
    const std::string coverage = take("k", DEFAULT_COVERAGE_TEXT);
    const std::string decision = take("decision", DEFAULT_DECISION_TEXT);
    std::string error;
    // make_rule goes first because set_decision reads the uncertainty in the unit that make_rule
    // stored.
    std::optional<Rule> rule = make_rule(tolerance, guardBand, fahrenheit, error);
    if (!words.empty() || !rule || !set_decision(*rule, decision, uncertainty, coverage, error)) {
        return std::nullopt;
    }
    return rule;
}

// import_csv_file ends the rule of a record judged on its tenths' worst case in
// IMPORT_PRECISION_NOTE; this finds such records by that ending.
bool decided_on_import_precision(const std::string& ruleText) {
    return ruleText.ends_with(IMPORT_PRECISION_NOTE);
}

std::string hundredths_text(double hundredthsCelsius, bool fahrenheit) {
    return limit_hundredths_text(hundredthsCelsius, fahrenheit);
}
