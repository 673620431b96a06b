// A stand-in for the spreadsheet application behind "Excel.Application":
// every late-bound call is logged, and calls can be made to fail on request.
// While a RecordingProvider lives, it is the provider of "Excel.Application".
//
//   RecordingProvider excel;
//   start_workbook();
//   EXPECT_EQ(excel.described()[1], "Application.Visible = false : bool");
//   excel.fail_at_call(3);   // the third call from now raises
//   excel.fail_every_call(); // the application is gone
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "export/excel_export.h"
#include "spreadsheet/automation/automation.h"
#include "spreadsheet/automation/object_model.h"

namespace recording {

enum class ValueType { None, Bool, Int32, Text, Object };

struct Call {
    std::string kind;   // "Application", "Workbooks", "Workbook", "Worksheets",
                        // "Worksheet", "Column", "Cell", "Font"
    std::string object; // kind and the arguments it was reached with: "Cell(3,2)"
    std::string op;     // "create", "get", "put" or "call"
    std::string member;
    std::vector<std::int32_t> args;
    ValueType type = ValueType::None; // type of the value put
    bool boolValue = false;
    std::int32_t intValue = 0;
    std::string textValue;
    bool failed = false; // the call raised automation::Error
};

inline std::string join_args(const std::vector<std::int32_t>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        text += (i ? "," : "") + std::to_string(args[i]);
    }
    return text;
}

// One line per call: "create Excel.Application", "Worksheet.Cells(3,2)",
// "Cell(3,2).Value = 1 : int32", "Cell(3,3).Value = \"2020/4/7\" : text",
// "Workbooks.Add()"; " !failed" is appended to a call that raised.
inline std::string describe(const Call& call) {
    std::string text;
    if (call.op == "create") {
        text = "create " + call.member;
    } else if (call.op == "get") {
        text = call.object + "." + call.member;
        if (!call.args.empty()) {
            text += "(" + join_args(call.args) + ")";
        }
    } else if (call.op == "call") {
        text = call.object + "." + call.member + "()";
    } else {
        text = call.object + "." + call.member + " = ";
        switch (call.type) {
        case ValueType::Bool:
            text += call.boolValue ? "true : bool" : "false : bool";
            break;
        case ValueType::Int32:
            text += std::to_string(call.intValue) + " : int32";
            break;
        case ValueType::Text:
            text += "\"" + call.textValue + "\" : text";
            break;
        default:
            text += "? : other";
            break;
        }
    }
    return call.failed ? text + " !failed" : text;
}

struct RecordingState {
    std::vector<Call> calls;
    // Failure arming: the k-th call counted from arming raises, or every call.
    int failAt = 0;
    int sinceArmed = 0;
    bool failAlways = false;
    std::string failText;

    // Logs a call and raises when it is due to fail.
    void record(Call call) {
        bool fail = failAlways;
        if (failAt > 0 && ++sinceArmed == failAt) {
            fail = true;
            failAt = 0;
        }
        call.failed = fail;
        calls.push_back(std::move(call));
        if (fail) {
            throw automation::Error(failText);
        }
    }
};

// Members each kind of object answers, by operation: the object model's own.
inline bool known_member(const std::string& kind, const std::string& op,
                         const std::string& member) {
    using model::Kind;
    static const std::map<std::string, Kind> KINDS = {
        {"Application", Kind::Application},
        {"Workbooks", Kind::Workbooks},
        {"Workbook", Kind::Workbook},
        {"Worksheets", Kind::Worksheets},
        {"Worksheet", Kind::Worksheet},
        {"Column", Kind::Column},
        {"Cell", Kind::Cell},
        {"Font", Kind::Font},
    };
    const auto it = KINDS.find(kind);
    const model::Op o = op == "get"   ? model::Op::Get
                        : op == "put" ? model::Op::Put
                                      : model::Op::Call;
    return it != KINDS.end() && model::has_member(it->second, o, member);
}

class RecordingObject : public automation::Dispatch {
  public:
    RecordingObject(std::shared_ptr<RecordingState> state, std::string kind, std::string object)
        : state_(std::move(state)), kind_(std::move(kind)), object_(std::move(object)) {}

    automation::Value get(const std::string& member, std::span<const std::int32_t> args) override {
        Call call = new_call("get", member);
        call.args.assign(args.begin(), args.end());
        const std::string argText = join_args(call.args);
        state_->record(call);
        check_known("get", member);
        if (member == "Workbooks") {
            return child("Workbooks", "Workbooks");
        }
        if (member == "Worksheets") {
            return child("Worksheets", "Worksheets");
        }
        if (member == "Item") {
            return child("Worksheet", "Worksheet");
        }
        if (member == "Columns") {
            return child("Column", "Column(" + argText + ")");
        }
        if (member == "Cells") {
            return child("Cell", "Cell(" + argText + ")");
        }
        // Font of a cell: "Font(r,c)".
        return child("Font", "Font" + object_.substr(kind_.size()));
    }

    void put(const std::string& member, const automation::Value& value) override {
        Call call = new_call("put", member);
        if (const auto* b = std::get_if<bool>(&value)) {
            call.type = ValueType::Bool;
            call.boolValue = *b;
        } else if (const auto* i = std::get_if<std::int32_t>(&value)) {
            call.type = ValueType::Int32;
            call.intValue = *i;
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            call.type = ValueType::Text;
            call.textValue = *s;
        } else if (std::holds_alternative<automation::DispatchPtr>(value)) {
            call.type = ValueType::Object;
        }
        state_->record(call);
        check_known("put", member);
    }

    automation::Value call(const std::string& member) override {
        state_->record(new_call("call", member));
        check_known("call", member);
        if (member == "Add") {
            return child("Workbook", "Workbook");
        }
        return {};
    }

  private:
    Call new_call(const char* op, const std::string& member) const {
        Call call;
        call.kind = kind_;
        call.object = object_;
        call.op = op;
        call.member = member;
        return call;
    }

    void check_known(const char* op, const std::string& member) {
        if (!known_member(kind_, op, member)) {
            state_->calls.back().failed = true;
            throw automation::Error(model::UNKNOWN_NAME);
        }
        if (std::string(op) == "get") {
            const auto& args = state_->calls.back().args;
            static const std::map<std::string, model::Kind> KINDS = {
                {"Application", model::Kind::Application},
                {"Workbook", model::Kind::Workbook},
                {"Worksheets", model::Kind::Worksheets},
                {"Worksheet", model::Kind::Worksheet},
                {"Cell", model::Kind::Cell}};
            const auto it = KINDS.find(kind_);
            if (it != KINDS.end() && args.size() != model::argument_count(it->second, member)) {
                state_->calls.back().failed = true;
                throw automation::Error(model::WRONG_ARGUMENT_COUNT);
            }
            if (member == "Cells" && args.size() == 2) {
                model::check_position(args[0], args[1]);
            }
        }
    }

    automation::Value child(std::string kind, std::string object) const {
        return automation::DispatchPtr(
            std::make_shared<RecordingObject>(state_, std::move(kind), std::move(object)));
    }

    std::shared_ptr<RecordingState> state_;
    std::string kind_;
    std::string object_;
};

inline constexpr const char* DEFAULT_FAILURE = "The spreadsheet application does not answer.";

class RecordingProvider {
  public:
    explicit RecordingProvider(std::string progId = "Excel.Application")
        : progId_(std::move(progId)), state_(std::make_shared<RecordingState>()) {
        // The export's jobs (starting and showing the workbook) run at once
        // on the calling thread, so that reads in virtual time see them end
        // in the tick that began them.
        set_workbook_job_runner([](std::function<void()> job) { job(); });
        automation::register_provider(progId_, [state = state_]() -> automation::DispatchPtr {
            Call call;
            call.op = "create";
            call.member = "Excel.Application";
            state->record(call);
            return std::make_shared<RecordingObject>(state, "Application", "Application");
        });
    }
    ~RecordingProvider() {
        automation::register_provider(progId_, {});
        set_workbook_job_runner({});
    }
    RecordingProvider(const RecordingProvider&) = delete;
    RecordingProvider& operator=(const RecordingProvider&) = delete;

    const std::vector<Call>& calls() const { return state_->calls; }
    // describe() of every call from `from` on.
    std::vector<std::string> described(std::size_t from = 0) const {
        std::vector<std::string> lines;
        for (std::size_t i = from; i < state_->calls.size(); ++i) {
            lines.push_back(describe(state_->calls[i]));
        }
        return lines;
    }
    // describe() of the last call; "(no call)" when there was none, so that a
    // check of it fails without indexing an empty log.
    std::string last_call() const {
        return state_->calls.empty() ? "(no call)" : describe(state_->calls.back());
    }
    void clear() { state_->calls.clear(); }

    // The k-th call from now (1 = the next one) raises automation::Error; the
    // calls after it succeed again.
    void fail_at_call(int k, std::string text = DEFAULT_FAILURE) {
        state_->failAt = k;
        state_->sinceArmed = 0;
        state_->failText = std::move(text);
    }
    // Every call from now on raises, object creation included: the
    // application has gone away.
    void fail_every_call(std::string text = DEFAULT_FAILURE) {
        state_->failAlways = true;
        state_->failText = std::move(text);
    }
    void stop_failing() {
        state_->failAt = 0;
        state_->failAlways = false;
    }

  private:
    std::string progId_;
    std::shared_ptr<RecordingState> state_;
};

} // namespace recording
