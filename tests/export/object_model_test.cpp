// The object model's rules hold the same in every provider, and the
// folders for private files refuse what could have been planted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "spreadsheet/automation/automation.h"
#include "spreadsheet/automation/object_model.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tests/export/recording_provider.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the call and returns the text of the automation::Error it raises, or "(no error)" when it
// returns normally; an exception of any other type propagates and fails the test.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const automation::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// One row of the table: a label for the trace, the misuse done to a sheet, and the exact message
// that every provider must give for it.
struct Misuse {
    const char* what;
    std::function<void(const automation::Object& sheet)> call;
    const char* text;
};

// The same misuse, the same text: an unknown member, a wrong argument count,
// a row past the sheet's end.
const Misuse MISUSES[] = {
    {"unknown member",
     [](const automation::Object& s) {
         // Cells(3,2) is a valid get, so the error must come from putting the unknown "Colour" on
         // the cell it returns.
         s.get("Cells", {3, 2}).put("Colour", 1);
     },
     model::UNKNOWN_NAME},
    {"unknown get", [](const automation::Object& s) { s.get("Rows", {1}); }, model::UNKNOWN_NAME},
    {"one argument for Cells", [](const automation::Object& s) { s.get("Cells", {3}); },
     model::WRONG_ARGUMENT_COUNT},
    {"row past the end",
     [](const automation::Object& s) {
         s.get("Cells", {1048577, 2});
     },
     model::OUTSIDE_SHEET},
    {"row 0",
     [](const automation::Object& s) {
         // Row 0 is refused as outside the sheet as well, so rows count from 1.
         s.get("Cells", {0, 2});
     },
     model::OUTSIDE_SHEET},
};

// Walks Application, Workbooks, Add, Worksheets and Item(1) through late-bound calls, so whichever
// provider is registered for "Excel.Application" at that moment answers them.
automation::Object first_sheet() {
    automation::Object app = automation::create_object("Excel.Application");
    return app.get("Workbooks").call("Add").get("Worksheets").get("Item", {1});
}

TEST(ObjectModel, EveryProviderRejectsTheSameMisuseWithTheSameText) {
    // mkdtemp fills in the trailing XXXXXX in place, so dir gets the real name while root keeps
    // the template.
    const std::string root = (fs::temp_directory_path() / "kx2740-model-XXXXXX").string();
    std::string dir = root;
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    for (const char* provider : {"builtin", "recording"}) {
        SCOPED_TRACE(provider);
        // The recorder lives only for the "recording" pass: its constructor makes it the provider,
        // and its destruction at the end of that pass clears the registration.
        std::unique_ptr<recording::RecordingProvider> recorder;
        if (std::string(provider) == "builtin") {
            // On the builtin pass the workbook provider writes below the temporary folder and has
            // no opener callback.
            register_builtin_workbook(WorkbookOutput{dir + "/out", {}});
        } else {
            recorder = std::make_unique<recording::RecordingProvider>();
        }
        const automation::Object sheet = first_sheet();
        for (const Misuse& m : MISUSES) {
            SCOPED_TRACE(m.what);
            EXPECT_EQ(error_of([&] { m.call(sheet); }), m.text);
        }
    }
    // Registering an empty factory drops the builtin provider registered above, so later tests do
    // not inherit it.
    automation::register_provider("Excel.Application", {});
    fs::remove_all(dir);
}

class PrivateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        root = (fs::temp_directory_path() / "kx2740-private-XXXXXX").string();
        ASSERT_NE(::mkdtemp(root.data()), nullptr);
    }
    void TearDown() override { fs::remove_all(root); }
    std::string root;
};

// A workbook folder that was planted is refused before anything is written.
TEST_F(PrivateFolder, BuiltinWorkbookRefusesAPlantedOutputFolder) {
    fs::create_directory(root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", root + "/workbooks");
    register_builtin_workbook(WorkbookOutput{root + "/workbooks", {}});
    automation::Object app = automation::create_object("Excel.Application");
    EXPECT_EQ(error_of([&] { app.get("Workbooks").call("Add"); }),
              "The folder " + root +
                  "/workbooks cannot be used for private files: it is a symbolic link.");
    EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
    automation::register_provider("Excel.Application", {});
}

} // namespace
