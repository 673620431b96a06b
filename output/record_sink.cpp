#include "output/record_sink.h"

#include <algorithm>

namespace {

void tell(const SinkList& list, const std::string& text) {
    if (list.report != nullptr) {
        list.report(list.reportContext, text);
    }
}

// What any sink, live or not, has to tell.
void tell_notices(const SinkList& list) {
    for (const SinkList::Entry& e : list.entries) {
        const std::string notice = e.sink->take_notice();
        if (!notice.empty()) {
            tell(list, notice);
        }
    }
}

// A sink the read can do without that stopped in a call of the list.
struct Stopped {
    std::string text;
    std::optional<NotKept> parts;
    bool told = false;
};

// Each stop once; those of one cause in one text.
void tell_stops(const SinkList& list, std::vector<Stopped>& stops) {
    for (std::size_t i = 0; i < stops.size(); ++i) {
        if (stops[i].told) {
            continue;
        }
        std::vector<NotKept> alike;
        if (stops[i].parts && !stops[i].parts->cause.empty()) {
            for (std::size_t j = i; j < stops.size(); ++j) {
                if (!stops[j].told && stops[j].parts &&
                    stops[j].parts->cause == stops[i].parts->cause) {
                    alike.push_back(*stops[j].parts);
                    stops[j].told = true;
                }
            }
        }
        stops[i].told = true;
        tell(list, alike.size() > 1 ? not_kept_text(alike) : stops[i].text);
    }
}

bool could_share(const SinkList& list, const std::string& cause) {
    for (const SinkList::Entry& e : list.entries) {
        if (e.live && e.sink->shared_cause() == cause) {
            return true;
        }
    }
    return false;
}

// The held stops, each cause in one text: all of them, or only once their
// time is up or no live sink could share their cause any longer.
void release_held(SinkList& list, bool all) {
    if (list.held.empty()) {
        return;
    }
    const bool waited = list.nowMs - list.heldSinceMs >= list.holdMs;
    const bool shared = std::any_of(list.held.begin(), list.held.end(),
                                    [&](const NotKept& k) { return could_share(list, k.cause); });
    if (!all && !waited && shared) {
        return;
    }
    std::vector<Stopped> stops;
    for (const NotKept& k : list.held) {
        stops.push_back({not_kept_text({k}), k});
    }
    list.held.clear();
    tell_stops(list, stops);
}

// The stops of a call: held while another live sink could stop for the
// same cause (or one of that cause is held), else told.
void tell_or_hold(SinkList& list, std::vector<Stopped>& stops) {
    for (Stopped& s : stops) {
        if (list.holdMs <= 0 || !s.parts || s.parts->cause.empty()) {
            continue;
        }
        const std::string& cause = s.parts->cause;
        const bool joins = std::any_of(list.held.begin(), list.held.end(),
                                       [&](const NotKept& k) { return k.cause == cause; });
        if (joins || could_share(list, cause)) {
            if (list.held.empty()) {
                list.heldSinceMs = list.nowMs;
            }
            list.held.push_back(*s.parts);
            s.told = true;
        }
    }
    tell_stops(list, stops);
    release_held(list, false);
}

// A call of every live sink, in the list's order. A needed sink that fails
// stops the call and stays live, for sinks_abandon() to reach; any other is
// abandoned, left out and reported when the call is over. With `ends`, a
// sink whose call succeeded is done with the read.
template <class Call>
bool call_each_live(SinkList& list, bool ends, std::string& error, Call call,
                    std::vector<Stopped>& stops) {
    for (SinkList::Entry& e : list.entries) {
        if (!e.live) {
            continue;
        }
        std::string problem;
        if (call(*e.sink, problem)) {
            e.live = !ends;
            continue;
        }
        if (e.needed) {
            error = problem;
            return false;
        }
        stops.push_back({problem, e.sink->stop()});
        e.live = false;
        e.sink->abandon();
    }
    return true;
}

template <class Call>
bool call_each_live(SinkList& list, bool ends, std::string& error, Call call) {
    std::vector<Stopped> stops;
    const bool ok = call_each_live(list, ends, error, call, stops);
    tell_or_hold(list, stops);
    return ok;
}

// The call, then what the sinks have to tell.
template <class Call> bool call_live(SinkList& list, bool ends, std::string& error, Call call) {
    const bool ok = call_each_live(list, ends, error, call);
    tell_notices(list);
    return ok;
}

} // namespace

std::string not_kept_text(const std::vector<NotKept>& stops) {
    std::string what;
    std::string why;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        what += (i == 0 ? "" : i + 1 == stops.size() ? " or in " : ", ") + stops[i].what;
        why += (i == 0 ? "" : "; ") + stops[i].why;
    }
    return "This read is not kept in " + what + ": " + why + ". The read goes on without " +
           (stops.size() > 1 ? "them." : "it.");
}

void add_sink(SinkList& list, RecordSink& sink, bool needed) {
    list.entries.push_back({&sink, needed, false});
}

bool sinks_begin(SinkList& list, const ReadStart& read, std::string& error) {
    release_held(list, true);
    for (SinkList::Entry& e : list.entries) {
        e.live = true;
    }
    return call_live(list, false, error, [&read](RecordSink& s, std::string& problem) {
        return s.begin(read, problem);
    });
}

bool sinks_record(SinkList& list, std::uint32_t index, ReplyView reply, std::string& error) {
    return call_live(list, false, error, [index, reply](RecordSink& s, std::string& problem) {
        return s.record(index, reply, problem);
    });
}

bool sinks_finish(SinkList& list, std::string& error) {
    return call_live(list, true, error,
                     [](RecordSink& s, std::string& problem) { return s.finish(problem); });
}

void sinks_abandon(SinkList& list) {
    for (SinkList::Entry& e : list.entries) {
        if (e.live) {
            e.live = false;
            e.sink->abandon();
        }
    }
    release_held(list, true);
    tell_notices(list);
}

bool sinks_check(SinkList& list, std::string& error) {
    return call_live(list, false, error,
                     [](RecordSink& s, std::string& problem) { return s.check(problem); });
}
