// The History window over a history file: a row per thermometer with
// failed ones marked, sorted and filtered; the selected one's records
// fetched page by page and drawn with the tolerance band; the tolerance
// kept for the next start; the table saved as CSV; opened from the menu.
#include <QApplication>
#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenuBar>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "Unit1.h"
#include "history_db.h"
#include "history_recorder.h"
#include "history_window.h"
#include "record_rows.h"
#include "sequencer.h"

namespace fs = std::filesystem;

namespace {

RecordFields check(std::uint8_t serialLast, int day, int minute, std::int16_t difference) {
    RecordFields f;
    f.date = pack_date(2024, 5, day);
    f.hour = 10;
    f.minute = static_cast<std::uint8_t>(minute);
    f.targetTemp = 3650;
    f.blackBodyTemp = static_cast<std::uint16_t>(3650 - difference);
    f.difference = difference;
    f.serial = {0, 0, 0, 0, 0, 0, 0x77, serialLast};
    f.irtVersion = 0x0102;
    return f;
}

class HistoryWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kx-history-window-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
        file = (top / "data" / HISTORY_FILE_NAME).string();
        HistoryDb db;
        std::string error;
        std::string note;
        ASSERT_TRUE(open_history_for_writing(db, file, error, note)) << error;
        ASSERT_TRUE(db.begin_batch(error));
        HistoryRead read;
        read.started = "2024-05-31T12:00:00";
        read.source = "window";
        const std::int64_t id = db.add_read(read, error);
        std::vector<RecordFields> records;
        // Thermometer 1: 600 checks, the last one out by 0.5.
        for (int i = 0; i < 600; ++i) {
            records.push_back(check(1, 1 + i / 60, i % 60, static_cast<std::int16_t>(i % 7 - 3)));
        }
        records.push_back(check(1, 20, 0, 50));
        // Thermometer 2: two good checks.
        records.push_back(check(2, 3, 0, 10));
        records.push_back(check(2, 25, 0, -20));
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(db.add_record(id, {i, records[i], std::nullopt}, error)) << error;
        }
        ASSERT_TRUE(db.commit(error)) << error;
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(top);
    }

    fs::path top;
    std::string file;
};

QString cell(QAbstractItemModel* m, int row, int column) {
    return m->index(row, column).data().toString();
}

TEST_F(HistoryWindowTest, ThermometersWithVerdictsSortedFilteredAndMarked) {
    HistoryWindow w(file, [] { return false; });
    w.show();
    QAbstractItemModel* t = w.thermometerView;
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(cell(t, 0, 0), "0000000000007701");
    EXPECT_EQ(cell(t, 0, 1), "601");
    EXPECT_EQ(cell(t, 0, 3), "2024-05-20T10:00");
    EXPECT_EQ(cell(t, 0, 8), "fail");
    EXPECT_EQ(cell(t, 1, 8), "pass");
    // Failed ones marked, passed ones not.
    EXPECT_TRUE(t->index(0, 0).data(Qt::BackgroundRole).isValid());
    EXPECT_FALSE(t->index(1, 0).data(Qt::BackgroundRole).isValid());
    // Sorted by the last check, newest first: thermometer 2 leads.
    w.Thermometers->sortByColumn(3, Qt::DescendingOrder);
    EXPECT_EQ(cell(t, 0, 0), "0000000000007702");
    // Filtered by serial and by date.
    w.SerialFilter->setText("7701");
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(cell(t, 0, 0), "0000000000007701");
    w.SerialFilter->clear();
    w.SinceDate->setDate(QDate(2024, 5, 21));
    w.SinceCheck->setChecked(true);
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(cell(t, 0, 0), "0000000000007702");
    EXPECT_EQ(cell(t, 0, 1), "1");
    // The table saved as CSV, as shown.
    QString error;
    const fs::path out = top / "table.csv";
    ASSERT_TRUE(w.export_csv(QString::fromStdString(out.string()), error)) << error.toStdString();
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), summary_csv_header() +
                              "0000000000007702,1,2024-05-25T10:00,2024-05-25T10:00,-0.2,-0.2,"
                              "1,0,pass\n");
}

TEST_F(HistoryWindowTest, RecordsAreFetchedAsShownAndDrawnWithTheToleranceBand) {
    HistoryWindow w(file, [] { return false; });
    w.show();
    w.Thermometers->setCurrentIndex(w.thermometerView->index(0, 0));
    // Only a page at first, the rest as the table is scrolled.
    EXPECT_EQ(w.recordModel->rowCount(), RecordModel::PAGE);
    EXPECT_TRUE(w.recordModel->canFetchMore({}));
    while (w.recordModel->canFetchMore({})) {
        w.recordModel->fetchMore({});
    }
    EXPECT_EQ(w.recordModel->rowCount(), 601);
    EXPECT_EQ(cell(w.recordModel, 600, 5), "0.5");
    EXPECT_EQ(cell(w.recordModel, 600, 6), "fail");
    // The record columns carry the workbook's headings.
    QStringList headings;
    for (int c = 0; c < w.recordModel->columnCount({}); ++c) {
        headings << w.recordModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    EXPECT_EQ(headings.join('|'), QStringLiteral("Date|Time|IRT Version|Target TEMP(\u2103)|"
                                                 "BlackBody(\u2103)|Difference(\u2103)|Verdict|"
                                                 "Index|First read"));
    QChart* chart = w.Chart->chart();
    QLineSeries* differences = nullptr;
    QAreaSeries* band = nullptr;
    for (QAbstractSeries* s : chart->series()) {
        differences = differences ? differences : qobject_cast<QLineSeries*>(s);
        band = band ? band : qobject_cast<QAreaSeries*>(s);
    }
    ASSERT_TRUE(differences && band);
    EXPECT_EQ(differences->count(), 601);
    EXPECT_DOUBLE_EQ(band->upperSeries()->at(0).y(), 0.3);
    EXPECT_DOUBLE_EQ(band->lowerSeries()->at(0).y(), -0.3);
}

TEST_F(HistoryWindowTest, TheToleranceIsKeptForTheNextStartAndDecidesTheVerdict) {
    {
        HistoryWindow w(file, [] { return false; });
        w.Tolerance->setValue(0.6);
        EXPECT_EQ(cell(w.thermometerView, 0, 8), "pass");
    }
    const fs::path settings = top / "config" / "KX-2740 Memory Reader" / "history.ini";
    struct stat st {};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Next start, shown in F: the same tolerance scaled by 9/5.
    HistoryWindow again(file, [] { return true; });
    EXPECT_NEAR(again.Tolerance->value(), 1.08, 1e-9);
    EXPECT_EQ(cell(again.thermometerView, 0, 8), "pass");
    EXPECT_EQ(cell(again.thermometerView, 0, 4), "0.9"); // 0.5 C as F, no offset
}

TEST_F(HistoryWindowTest, OpensFromTheMenuBesideAboutAndShowsNewRecords) {
    reset_sequencer();
    set_history_file(file);
    TForm1 form;
    const QList<QAction*> items = form.menuBar()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "About");
    EXPECT_EQ(items[1]->text(), "History\u2026");
    form.History1->trigger();
    HistoryWindow* w = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        w = w ? w : dynamic_cast<HistoryWindow*>(top);
    }
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->thermometerView->rowCount(), 2);
    // A read adds a thermometer: the open window shows it.
    HistoryRead read;
    read.started = history_time_now();
    read.source = "window";
    history_begin_read(read);
    history_record(0, encode_record_reply(check(3, 30, 0, 0)));
    history_end_read();
    history_wait();
    QElapsedTimer clock;
    clock.start();
    while (w->thermometerView->rowCount() < 3 && clock.elapsed() < 3000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(w->thermometerView->rowCount(), 3);
    w->close();
    stop_history();
    set_history_file({});
}

} // namespace
