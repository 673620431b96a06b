// The reader with the Calc module absent: the provider falls back to the
// built-in workbook and a whole read of the simulated meter goes into it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "excel_export.h"
#include "sequencer_fixture.h"
#include "spreadsheet_provider.h"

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
    // This test program has no lib/kx2740-reader/ beside its folder.
    const CalcAvailability calc = calc_availability();
    EXPECT_FALSE(calc.moduleLoaded);
    EXPECT_THAT(calc.problem, HasSubstr("kx2740-calc.so"));

    std::vector<std::string> opened;
    WorkbookOutput output{root + "/workbooks", [&opened](const std::string& path) {
                              opened.push_back(path);
                              return true;
                          }};
    EXPECT_THROW(register_spreadsheet_provider(output, root + "/cache", WorkbookChoice::Calc),
                 automation::Error);
    ASSERT_EQ(register_spreadsheet_provider(output, root + "/cache"), "builtin");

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

} // namespace
