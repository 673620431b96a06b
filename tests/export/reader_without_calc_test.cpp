// The reader with the Calc module absent or not safe to load: the provider
// falls back to the built-in workbook and a whole read of the simulated
// meter goes into it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "export/excel_export.h"
#include "spreadsheet/choice/spreadsheet_provider.h"
#include "tests/sequencer/sequencer_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ReaderWithoutCalc : public SequenceTest {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        root = (fs::temp_directory_path() / "kx2740-nocalc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(root.data()), nullptr);
    }
    void TearDown() override {
        SequenceTest::TearDown();
        automation::register_provider("Excel.Application", {});
        fs::remove_all(root);
    }
    std::string root;
};

TEST_F(ReaderWithoutCalc, ChoosesTheBuiltinWorkbookAndReadsIntoIt) {
    // No module where the reader would look for it.
    const CalcModulePlace none{root + "/lib/kx2740-reader/kx2740-calc.so", root};
    const CalcAvailability calc = calc_availability(none);
    EXPECT_FALSE(calc.moduleLoaded);
    EXPECT_THAT(calc.problem, HasSubstr("kx2740-calc.so"));

    std::vector<std::string> opened;
    WorkbookOutput output{root + "/workbooks", [&opened](const std::string& path) {
                              opened.push_back(path);
                              return true;
                          }};
    EXPECT_THROW(register_spreadsheet_provider(output, root + "/cache", WorkbookChoice::Calc, none),
                 automation::Error);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(
        register_spreadsheet_provider(output, root + "/cache", WorkbookChoice::Automatic, none),
        "builtin");
    // A module that is not installed is no news.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    sim::plug(meter_with(3));
    connect();
    Read_btnClick(w);
    // The workbook is started and finished off the window thread: the
    // virtual timer keeps ticking (in real time as well) until it is done.
    for (int i = 0; i < 20000 && w.timer_on(SeqTimer::ReadRecordTimer); ++i) {
        w.run_for(250);
        if (readStep == 4 || readStep == 9) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(w.status, "Read Finish");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(fs::exists(opened[0]));
}

// A module is opened only when it, its folder and the program's folder
// belong to root or the user and nobody else can write to them. One that is
// not is never loaded (its constructor does not run), the built-in workbook
// is used, and one line on stderr says why.
TEST_F(ReaderWithoutCalc, UnsafeModuleIsNotLoaded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another user";
    }
    struct Case {
        const char* what;
        std::function<void(const CalcModulePlace&)> spoil;
        const char* reason;
    };
    const auto folder_of = [](const CalcModulePlace& place) {
        return fs::path(place.module).parent_path().string();
    };
    const Case cases[] = {
        {"module of another user",
         [](const CalcModulePlace& p) { ASSERT_EQ(::chown(p.module.c_str(), 65534, 65534), 0); },
         "belongs to another user"},
        {"module writable by its group",
         [](const CalcModulePlace& p) { ::chmod(p.module.c_str(), 0775); },
         "others can write to it"},
        {"module folder of another user",
         [&](const CalcModulePlace& p) {
             ASSERT_EQ(::chown(folder_of(p).c_str(), 65534, 65534), 0);
         },
         "belongs to another user"},
        {"module folder writable by everyone",
         [&](const CalcModulePlace& p) { ::chmod(folder_of(p).c_str(), 0777); },
         "others can write to it"},
        {"program folder writable by its group",
         [](const CalcModulePlace& p) { ::chmod(p.programFolder.c_str(), 0775); },
         "others can write to it"},
        {"module a symbolic link",
         [](const CalcModulePlace& p) {
             fs::rename(p.module, p.programFolder + "/real.so");
             fs::create_symlink(p.programFolder + "/real.so", p.module);
         },
         "symbolic link"},
        {"nothing wrong", nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // <case>/bin is the program's folder, <case>/lib/kx2740-reader the
        // module's.
        const std::string dir = root + "/case" + std::to_string(n++);
        CalcModulePlace place{dir + "/lib/kx2740-reader/kx2740-calc.so", dir + "/bin"};
        fs::create_directories(place.programFolder);
        fs::create_directories(folder_of(place));
        fs::copy_file(KX_PLANTED_MODULE, place.module);
        ::chmod(place.module.c_str(), 0755);
        if (c.spoil) {
            c.spoil(place);
        }
        const std::string mark = dir + "/loaded";
        ::setenv("KX_PLANTED_MODULE_MARK", mark.c_str(), 1);
        WorkbookOutput output{dir + "/workbooks", {}};

        ::testing::internal::CaptureStderr();
        const std::string chosen =
            register_spreadsheet_provider(output, dir + "/cache", WorkbookChoice::Automatic, place);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::unsetenv("KX_PLANTED_MODULE_MARK");

        EXPECT_EQ(chosen, "builtin");
        if (!c.reason) {
            // The planted module ran: the checks above are what kept it out.
            EXPECT_TRUE(fs::exists(mark));
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_FALSE(fs::exists(mark)) << "the module was loaded";
        EXPECT_TRUE(calc_availability(place).moduleRefused);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_THAT(err, HasSubstr(place.module));
        EXPECT_THAT(err, HasSubstr(c.reason));
    }
}

} // namespace
