// The History window over a history file: a row per thermometer with its
// kept verdicts, failed ones marked, sorted and filtered; the selected
// one's records fetched page by page, with what decided each to the
// hundredth, and drawn with the band of their limits; the tolerance boxes
// as a what if and the lab's settings in a dialog of their own; an older file brought up to date
// off the window thread; the table saved as CSV; opened from the menu.
#include <QApplication>
#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenuBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QScreen>
#include <QFileInfo>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "app/Unit1.h"
#include <sqlite3.h>

#include "app/history_window.h"
#include "app/message_box.h"
#include "app/settings_dialog.h"
#include "history/history_audit.h"
#include "history/history_db.h"
#include "history/history_recorder.h"
#include "protocol/record_rows.h"
#include "sequencer/sequencer.h"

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

// Runs the window's event loop until `done` or a bound a user would wait.
template <typename Done> bool wait_for(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) {
        history_wait();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Until what the window asked of its worker has come.
bool loaded(const HistoryWindow& w) {
    return wait_for([&] { return !w.loading(); });
}

TEST_F(HistoryWindowTest, ThermometersWithVerdictsSortedFilteredAndMarked) {
    HistoryWindow w(file, [] { return false; });
    w.show();
    ASSERT_TRUE(loaded(w));
    QAbstractItemModel* t = w.thermometerView;
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(cell(t, 0, 0), "0000000000007701");
    EXPECT_EQ(cell(t, 0, 1), "601");
    EXPECT_EQ(cell(t, 0, 3), "2024-05-20 10:00");
    EXPECT_EQ(cell(t, 0, 10), "fail");
    EXPECT_EQ(cell(t, 1, 10), "pass");
    EXPECT_EQ(cell(t, 0, 4), "0.50"); // what decided, to the hundredth
    EXPECT_EQ(cell(t, 0, 5), "0.30");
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
    ASSERT_TRUE(loaded(w));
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
                              "0000000000007702,1,2024-05-25T10:00,2024-05-25T10:00,-0.20,0.30,"
                              "-0.20,1,0,0,pass\n");
    // Private whatever the umask, and a file of ours the dialog agreed to
    // replace is a new file; a planted symbolic link is never followed,
    // and the message has no word of --force.
    const mode_t mask = ::umask(0);
    ASSERT_TRUE(w.export_csv(QString::fromStdString(out.string()), error)) << error.toStdString();
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const fs::path important = top / "important";
    std::ofstream(important) << "keep me";
    const fs::path planted = top / "planted.csv";
    fs::create_symlink(important, planted);
    EXPECT_FALSE(w.export_csv(QString::fromStdString(planted.string()), error));
    EXPECT_EQ(error.toStdString(),
              "The table could not be saved: " + planted.string() + " is a symbolic link.");
    std::ifstream kept(important);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_TRUE(fs::is_symlink(planted));
}

// The window opens at once and reads on its worker: "Loading…" until the
// summary comes; a request replaced by a newer one before it came is never
// shown.
TEST_F(HistoryWindowTest, OpensAtOnceLoadingAndShowsTheNewestRequest) {
    HistoryWindow w(file, [] { return false; });
    w.show();
    EXPECT_TRUE(w.loading());
    EXPECT_TRUE(w.Loading->isVisible());
    EXPECT_EQ(w.thermometerView->rowCount(), 0);
    // Three requests in a row, the last one without the date: its rows.
    w.SinceDate->setDate(QDate(2024, 5, 21));
    w.SinceCheck->setChecked(true);
    w.SinceCheck->setChecked(false);
    ASSERT_TRUE(loaded(w));
    EXPECT_FALSE(w.Loading->isVisible());
    ASSERT_EQ(w.thermometerView->rowCount(), 2);
    EXPECT_EQ(cell(w.thermometerView, 0, 1), "601");
    EXPECT_EQ(w.recordModel->rowCount(), RecordModel::PAGE);
    // Another thermometer chosen before the first one's page came: only its
    // own records are shown.
    w.Thermometers->setCurrentIndex(w.thermometerView->index(0, 0));
    w.Thermometers->setCurrentIndex(w.thermometerView->index(1, 0));
    ASSERT_TRUE(loaded(w));
    EXPECT_EQ(w.recordModel->rowCount(), 2);
    EXPECT_FALSE(w.recordModel->canFetchMore({}));
}

// The first thermometer's first page is shown before the summary, which
// steps over every record, has come; once the summary is in, that page
// stays as it is, and the next one continues it.
TEST_F(HistoryWindowTest, TheFirstChecksAreShownBeforeTheSummaryAndStay) {
    HistoryWindow w(file, [] { return false; });
    int thermometersWhenFirstShown = -1;
    int inserts = 0;
    QObject::connect(w.recordModel, &QAbstractItemModel::rowsInserted, [&] {
        if (inserts++ == 0) {
            thermometersWhenFirstShown = w.thermometerView->rowCount();
        }
    });
    w.show();
    ASSERT_TRUE(loaded(w));
    EXPECT_EQ(thermometersWhenFirstShown, 0);
    EXPECT_EQ(inserts, 1);
    ASSERT_EQ(w.recordModel->rowCount(), RecordModel::PAGE);
    EXPECT_EQ(w.Thermometers->currentIndex().siblingAtColumn(0).data().toString(),
              "0000000000007701");
    ASSERT_TRUE(w.recordModel->canFetchMore({}));
    w.recordModel->fetchMore({});
    ASSERT_TRUE(loaded(w));
    EXPECT_EQ(w.recordModel->rowCount(), 2 * RecordModel::PAGE);
}

TEST_F(HistoryWindowTest, RecordsAreFetchedAsShownAndDrawnWithTheToleranceBand) {
    HistoryWindow w(file, [] { return false; });
    w.show();
    ASSERT_TRUE(loaded(w));
    w.Thermometers->setCurrentIndex(w.thermometerView->index(0, 0));
    ASSERT_TRUE(loaded(w));
    // Only a page at first, the rest as the table is scrolled.
    EXPECT_EQ(w.recordModel->rowCount(), RecordModel::PAGE);
    EXPECT_TRUE(w.recordModel->canFetchMore({}));
    ASSERT_TRUE(wait_for([&] {
        if (w.recordModel->canFetchMore({})) {
            w.recordModel->fetchMore({});
        }
        return !w.loading() && !w.recordModel->canFetchMore({});
    }));
    EXPECT_EQ(w.recordModel->rowCount(), 601);
    EXPECT_EQ(cell(w.recordModel, 600, 5), "0.50");
    EXPECT_EQ(cell(w.recordModel, 600, 6), "0.30");
    EXPECT_EQ(cell(w.recordModel, 600, 7), "fail");
    // The record columns carry the workbook's headings.
    QStringList headings;
    for (int c = 0; c < w.recordModel->columnCount({}); ++c) {
        headings << w.recordModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    EXPECT_EQ(headings.join('|'), QStringLiteral("Date|Time|IRT Version|Target TEMP(\u2103)|"
                                                 "BlackBody(\u2103)|Difference(\u2103)|"
                                                 "Limit(\u2103)|Verdict|Index|First read"));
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

// Certificate…: the selected thermometer's certificate, asked where to save
// and made and written on the history's writer, never on the window
// thread: while the writer is held the click has returned and nothing is
// written; once it goes on, the PDF is there and the window says so.
TEST_F(HistoryWindowTest, CertificateWritesTheSelectedThermometersPdfOnTheWriter) {
    HistoryWindow w(file, [] { return false; });
    w.show();
    ASSERT_TRUE(loaded(w));
    ASSERT_EQ(cell(w.thermometerView, 1, 0), "0000000000007702");
    w.Thermometers->setCurrentIndex(w.thermometerView->index(1, 0));
    const fs::path pdf = top / "certificate.pdf";
    QString suggested;
    fs::path target = pdf;
    w.askDocumentPath = [&](const QString&, const QString& name) {
        suggested = name;
        return QString::fromStdString(target.string());
    };
    // Without the laboratory and the reference: a box names the settings,
    // nothing is written and no number is used.
    std::vector<QString> boxes;
    set_message_sink([&](MessageKind kind, const QString& text) {
        boxes.push_back((kind == MessageKind::Error ? "error: " : "") + text);
    });
    w.CertificateButton->click();
    QElapsedTimer waited;
    waited.start();
    while (boxes.empty() && waited.elapsed() < 30000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    set_message_sink({});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].startsWith("error: The certificate is not issued"))
        << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains("lab.name, lab.address, reference.id")) << boxes[0].toStdString();
    EXPECT_TRUE(w.DocumentOutcome->text().startsWith("The certificate is not saved"));
    EXPECT_FALSE(fs::exists(pdf));
    history_change_setting(file, "lab.address", "1 Main Street", "a test",
                           [](const std::string&) {});
    history_change_setting(file, "reference.id", "BB-7", "a test", [](const std::string&) {});
    // The writer is held by a setting's reply until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    history_change_setting(file, "lab.name", "Window Lab", "a test",
                           [held](const std::string&) { held.wait(); });
    w.CertificateButton->click();
    EXPECT_EQ(suggested, "certificate 0000000000007702.pdf");
    EXPECT_FALSE(w.CertificateButton->isEnabled());
    EXPECT_TRUE(w.DocumentOutcome->text().startsWith("Writing the certificate"));
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(fs::exists(pdf));
    release.set_value();
    QElapsedTimer clock;
    clock.start();
    while (!w.CertificateButton->isEnabled() && clock.elapsed() < 30000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(w.CertificateButton->isEnabled());
    EXPECT_EQ(w.DocumentOutcome->text(),
              QStringLiteral("Certificate 000001 (2 checks) saved to %1.")
                  .arg(QString::fromStdString(pdf.string())));
    const auto text_of = [](const fs::path& file) {
        std::string text;
        std::FILE* pipe =
            ::popen((std::string(PDFTOTEXT) + " -layout '" + file.string() + "' -").c_str(), "r");
        char buf[4096];
        for (std::size_t n = 0; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
            text.append(buf, n);
        }
        if (pipe) {
            ::pclose(pipe);
        }
        return text;
    };
    const std::string text = text_of(pdf);
    EXPECT_NE(text.find("Certificate of verification"), std::string::npos);
    EXPECT_NE(text.find("0000000000007702"), std::string::npos);
    EXPECT_NE(text.find("Window Lab"), std::string::npos);
    EXPECT_NE(text.find("All 2 checks passed."), std::string::npos) << text;

    // Report…: the newest read, every thermometer of it, the next number.
    target = top / "report.pdf";
    w.ReportButton->click();
    clock.restart();
    while (!w.ReportButton->isEnabled() && clock.elapsed() < 30000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(w.DocumentOutcome->text(), QStringLiteral("Report 000002 (603 checks) saved to %1.")
                                             .arg(QString::fromStdString(target.string())));
    const std::string report = text_of(target);
    EXPECT_NE(report.find("Report of a read"), std::string::npos);
    EXPECT_NE(report.find("0000000000007701"), std::string::npos);
    EXPECT_NE(report.find("0000000000007702"), std::string::npos);
    stop_history();
}

// A history that does not verify issues nothing: the writer finds it, the
// window shows a box naming the first finding, and no file is written.
TEST_F(HistoryWindowTest, ACertificateFromAHistoryThatDoesNotVerifyIsRefusedInABox) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE settings SET value = '1.0' WHERE key = 'tolerance'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    QStringList boxes;
    set_message_sink([&boxes](MessageKind kind, const QString& text) {
        if (kind == MessageKind::Error) {
            boxes << text;
        }
    });
    HistoryWindow w(file, [] { return false; });
    w.show();
    ASSERT_TRUE(loaded(w));
    w.Thermometers->setCurrentIndex(w.thermometerView->index(1, 0));
    const fs::path pdf = top / "refused.pdf";
    w.askDocumentPath = [&](const QString&, const QString&) {
        return QString::fromStdString(pdf.string());
    };
    w.CertificateButton->click();
    EXPECT_TRUE(wait_for([&] { return w.CertificateButton->isEnabled(); }));
    set_message_sink({});
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith("The certificate is not issued: the history does not verify "
                                    "(setting tolerance: it is '1.0', but the events set '0.3'"))
        << boxes[0].toStdString();
    EXPECT_FALSE(fs::exists(pdf));
    stop_history();
}

// All stations: there only when a server is set; what the server cannot
// answer is one line above the tabs, this station's checks shown as before.
TEST_F(HistoryWindowTest, AllStationsIsThereWithAServerAndAFailureIsOneLine) {
    {
        HistoryWindow w(file, [] { return false; });
        w.show();
        ASSERT_TRUE(loaded(w));
        EXPECT_FALSE(w.AllStations->isVisible());
    }
    {
        HistoryDb db;
        std::string error;
        std::string note;
        bool changed = false;
        ASSERT_TRUE(open_history_for_writing(db, file, error, note)) << error;
        ASSERT_TRUE(db.begin_batch(error));
        ASSERT_TRUE(db.set_setting("server.service",
                                   "host=" + (top / "no-server").string() + " dbname=kx user=s",
                                   "a test", changed, error))
            << error;
        ASSERT_TRUE(db.commit(error)) << error;
    }
    HistoryWindow w(file, [] { return false; });
    w.show();
    ASSERT_TRUE(loaded(w));
    ASSERT_TRUE(w.AllStations->isVisible());
    EXPECT_TRUE(w.AllStations->isCheckable());
    EXPECT_EQ(w.AllStations->text(), "All stations");
    EXPECT_TRUE(w.Problem->isHidden());
    w.AllStations->setChecked(true);
    ASSERT_TRUE(loaded(w));
    const std::string told = w.Problem->text().toStdString();
    EXPECT_EQ(told.rfind("All stations: cannot reach the server", 0), 0u) << told;
    EXPECT_EQ(told.find('\n'), std::string::npos) << told;
    EXPECT_FALSE(w.Problem->isHidden());
    EXPECT_EQ(w.thermometerView->rowCount(), 2);
    EXPECT_EQ(w.recordModel->rowCount(), RecordModel::PAGE);
    w.AllStations->setChecked(false);
    ASSERT_TRUE(loaded(w));
    EXPECT_TRUE(w.Problem->isHidden());
}

// The tolerance and guard band boxes are a what if, as the command line's:
// they change what the window shows, never the history. The lab's limits
// change in Settings…, which shows old -> new, asks, needs a reason and has
// the change written by the history's writer, an event with that reason.
TEST_F(HistoryWindowTest, TheToleranceBoxesAreAWhatIfAndSettingsChangeTheLabsLimits) {
    HistoryDb db;
    std::string error;
    auto stored = [&](std::vector<AuditEvent>& events, Settings& settings) {
        db.close();
        events.clear();
        return open_history_for_reading(db, file, error) &&
               read_settings(db.handle(), settings, error) &&
               audit_events(db.handle(), "", events, error);
    };
    std::vector<AuditEvent> before;
    Settings settings;
    ASSERT_TRUE(stored(before, settings)) << error;
    std::vector<QString> asked;
    bool answer = false;
    set_question_sink([&](const QString& text, const QString&) {
        asked.push_back(text);
        return answer;
    });
    {
        HistoryWindow w(file, [] { return false; });
        w.show();
        ASSERT_TRUE(loaded(w));
        EXPECT_EQ(w.Tolerance->text(), "");
        EXPECT_EQ(w.Tolerance->placeholderText(), "0.3"); // the lab's
        EXPECT_EQ(w.GuardBand->placeholderText(), "0");
        EXPECT_TRUE(w.WhatIfNote->isHidden());
        EXPECT_EQ(cell(w.thermometerView, 0, 10), "fail");
        struct Case {
            const char* tolerance;
            const char* guardBand;
            const char* verdict; // of thermometer 1's last check, 0.50
            const char* note;    // empty: none shown
        };
        for (const Case& c :
             {Case{"0.6,0.2", "", "fail", "must come last"},
              Case{"0.6", "", "pass", "tolerance=0.6 guard-band=0, not by its kept"},
              Case{"0.6", "0.15", "conditional", "tolerance=0.6 guard-band=0.15"},
              Case{"", "", "fail", ""}}) {
            SCOPED_TRACE(c.tolerance);
            w.Tolerance->setText(QString::fromUtf8(c.tolerance));
            w.GuardBand->setText(QString::fromUtf8(c.guardBand));
            emit w.GuardBand->editingFinished();
            ASSERT_TRUE(loaded(w));
            EXPECT_EQ(cell(w.thermometerView, 0, 10), c.verdict);
            EXPECT_EQ(w.WhatIfNote->isVisible(), *c.note != 0);
            EXPECT_TRUE(w.WhatIfNote->text().contains(QString::fromUtf8(c.note)))
                << w.WhatIfNote->text().toStdString();
        }
        // Nothing of it was written.
        std::vector<AuditEvent> now;
        ASSERT_TRUE(stored(now, settings)) << error;
        EXPECT_EQ(now.size(), before.size());
        EXPECT_EQ(setting_value(settings, "tolerance"), "0.3");

        // Settings…: a change needs a reason, then a yes to old -> new.
        SettingsDialog* dialog = w.open_settings();
        ASSERT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->value("tolerance"), "0.3");
        dialog->set_value("tolerance", "0.6");
        dialog->set_value("lab.name", "Cold Lab");
        dialog->try_accept();
        EXPECT_TRUE(dialog->Problem->text().contains("reason"))
            << dialog->Problem->text().toStdString();
        EXPECT_TRUE(asked.empty());
        dialog->set_value("guard-band", "-1");
        dialog->Reason->setText("procedure SOP-12 rev. 3");
        dialog->try_accept();
        EXPECT_TRUE(dialog->Problem->text().contains("guard-band"));
        EXPECT_TRUE(asked.empty());
        dialog->set_value("guard-band", "0");
        dialog->try_accept(); // answered no: nothing changes, the dialog stays
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(
            asked[0].contains(QStringLiteral("tolerance: \u201C0.3\u201D \u2192 \u201C0.6\u201D")))
            << asked[0].toStdString();
        EXPECT_TRUE(
            asked[0].contains(QStringLiteral("lab.name: (none) \u2192 \u201CCold Lab\u201D")));
        EXPECT_TRUE(asked[0].contains("Reason: procedure SOP-12 rev. 3"));
        EXPECT_FALSE(asked[0].contains("guard-band"));
        answer = true;
        dialog->try_accept();
        ASSERT_TRUE(wait_for([&] {
            std::vector<AuditEvent> events;
            return stored(events, settings) && setting_value(settings, "tolerance") == "0.6";
        })) << error;
        std::vector<AuditEvent> events;
        ASSERT_TRUE(stored(events, settings)) << error;
        ASSERT_EQ(events.size(), before.size() + 2);
        EXPECT_EQ(events[before.size()].details,
                  "{\"key\":\"tolerance\",\"old\":\"0.3\",\"new\":\"0.6\",\"origin\":\"the History "
                  "window\",\"reason\":\"procedure SOP-12 rev. 3\"}");
        EXPECT_EQ(setting_value(settings, "lab.name"), "Cold Lab");
        // The checks kept before keep the verdicts they were given.
        ASSERT_TRUE(
            wait_for([&] { return w.Tolerance->placeholderText() == "0.6" && !w.loading(); }));
        EXPECT_EQ(cell(w.thermometerView, 0, 10), "fail");
        EXPECT_TRUE(w.Problem->text().contains("settings are changed"));
    }
    set_question_sink({});
    // Next start, shown in F: the same setting (kept in C), the same verdicts.
    HistoryWindow again(file, [] { return true; });
    ASSERT_TRUE(loaded(again));
    EXPECT_EQ(again.Tolerance->placeholderText(), "0.6");
    EXPECT_EQ(cell(again.thermometerView, 0, 10), "fail");
    EXPECT_EQ(cell(again.thermometerView, 0, 4), "0.90"); // 0.5 C as F, no offset
    EXPECT_EQ(cell(again.thermometerView, 0, 5), "0.54");
    stop_history();
}

TEST_F(HistoryWindowTest, AnOlderFileIsBroughtUpToDateOffTheWindowThread) {
    const std::string older = (top / "data" / "older.sqlite3").string();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(older.c_str(), &raw), SQLITE_OK);
    std::string error;
    ASSERT_TRUE(migrate_history(raw, 2, error)) << error;
    ASSERT_EQ(sqlite3_exec(raw,
                           "INSERT INTO reads VALUES(1, '2024-03-04T10:00:00', NULL, 2, 'C',"
                           " 'window');"
                           "INSERT INTO records(date, hour, minute, irt_version, serial,"
                           " target_tenths, blackbody_tenths, difference_tenths, occurrence,"
                           " target, blackbody, difference, first_read, first_index, stamp)"
                           " VALUES(12388, 9, 10, 258, '0000000000001201', 365, 360, 5, 1, 3657,"
                           " 3607, 50, 1, 0, 811862282);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ::chmod(older.c_str(), 0600);
    HistoryWindow w(older, [] { return false; });
    // Opening left the file as it was; the writer brings it up to date. One
    // pass of the event loop at a time, not to miss the text in between.
    QElapsedTimer clock;
    clock.start();
    bool told = false;
    while (w.thermometerView->rowCount() != 1 && clock.elapsed() < 10000) {
        QApplication::processEvents();
        told = told || w.Problem->text().contains("being brought up to date");
    }
    EXPECT_TRUE(told);
    ASSERT_TRUE(wait_for([&] { return w.thermometerView->rowCount() == 1 && !w.loading(); }));
    EXPECT_EQ(cell(w.thermometerView, 0, 10), "fail");
    EXPECT_TRUE(w.Problem->isHidden());
    stop_history();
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
    ASSERT_TRUE(loaded(*w));
    EXPECT_EQ(w->thermometerView->rowCount(), 2);
    // A read adds a thermometer: the open window shows it.
    HistoryRead read;
    read.started = history_time_now();
    read.source = "window";
    history_begin_read(read);
    history_record(0, encode_record_reply(check(3, 30, 0, 0)));
    history_end_read();
    history_wait();
    EXPECT_TRUE(wait_for([&] { return w->thermometerView->rowCount() == 3; }));
    w->close();
    stop_history();
    set_history_file({});
}

// The register's tab on a fixed day: a thermometer in service whose last
// pass is past its interval is marked and counted, a retired one is not; an
// edit in place is an event with old and new, a bad one changes nothing.
TEST_F(HistoryWindowTest, TheRegisterMarksOverdueThermometersAndEachEditIsAnEvent) {
    {
        HistoryDb db;
        std::string error;
        ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
        db.close();
        std::string note;
        ASSERT_TRUE(db.open(file, HistoryOpen::ReadWrite, error, note)) << error;
        std::vector<ThermometerEntry> entries;
        ASSERT_TRUE(read_register(db.handle(), entries, error));
        ASSERT_EQ(entries.size(), 2u);
        entries[0].status = STATUS_RETIRED; // 7701, whose last check failed
        entries[1].intervalDays = 30;       // 7702, passed on 2024-05-25
        ASSERT_TRUE(db.begin_batch(error));
        int changes = 0;
        ASSERT_TRUE(db.set_thermometer(entries[0], "a test", changes, error)) << error;
        ASSERT_TRUE(db.set_thermometer(entries[1], "a test", changes, error)) << error;
        ASSERT_TRUE(db.commit(error));
    }
    ::setenv("KX2740_TODAY", "2024-06-25", 1);
    HistoryWindow w(file, [] { return false; });
    w.show();
    ASSERT_TRUE(loaded(w));
    QAbstractItemModel* r = w.registerView;
    ASSERT_EQ(r->rowCount(), 2);
    EXPECT_EQ(w.Tabs->currentWidget(), w.Register);
    EXPECT_FALSE(w.DueLine->isHidden());
    EXPECT_EQ(w.DueLine->text(), "1 thermometer is overdue");
    EXPECT_EQ(cell(r, 1, 0), "0000000000007702");
    EXPECT_EQ(cell(r, 1, 9), "2024-06-24");
    EXPECT_EQ(cell(r, 1, 10), "overdue");
    EXPECT_TRUE(r->index(1, 0).data(Qt::BackgroundRole).isValid());
    EXPECT_EQ(cell(r, 0, 5), "retired");
    EXPECT_FALSE(r->index(0, 0).data(Qt::BackgroundRole).isValid());
    // The interval edited in place: 60 days, due on 2024-07-24.
    EXPECT_TRUE(r->flags(r->index(1, 4)) & Qt::ItemIsEditable);
    EXPECT_FALSE(r->flags(r->index(1, 9)) & Qt::ItemIsEditable);
    r->setData(r->index(1, 4), "60");
    ASSERT_TRUE(wait_for([&] { return cell(r, 1, 4) == "60"; }));
    EXPECT_EQ(cell(r, 1, 9), "2024-07-24");
    EXPECT_TRUE(w.DueLine->isHidden());
    EXPECT_FALSE(r->index(1, 0).data(Qt::BackgroundRole).isValid());
    r->setData(r->index(1, 4), "0");
    ASSERT_TRUE(loaded(w));
    EXPECT_FALSE(w.Problem->isHidden());
    EXPECT_TRUE(w.Problem->text().startsWith("The register is not changed: interval:"));
    ::unsetenv("KX2740_TODAY");
    HistoryDb db;
    std::string error;
    ASSERT_TRUE(open_history_for_reading(db, file, error)) << error;
    std::vector<AuditEvent> events;
    ASSERT_TRUE(audit_events(db.handle(), "", events, error));
    EXPECT_EQ(events.back().kind, "thermometer changed");
    EXPECT_EQ(events.back().details,
              "{\"serial\":\"0000000000007702\",\"field\":\"interval\",\"old\":\"30\","
              "\"new\":\"60\",\"origin\":\"the History window\"}");
    ChainCheck check;
    ASSERT_TRUE(verify_chain(db.handle(), check, error) &&
                verify_register(db.handle(), check, error));
    EXPECT_TRUE(check.intact) << check.where << ": " << check.why;
    stop_history();
}

} // namespace

namespace {

// The window opens at a size of its own and at the size it was left at; its
// settings file is private; a message is one line its button closes.
TEST_F(HistoryWindowTest, KeepsItsSizeAndAMessageLineCloses) {
    QSize left;
    {
        HistoryWindow w(file, [] { return false; });
        const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
        EXPECT_EQ(w.size(), HistoryWindow::default_size().boundedTo(screen));
        w.show();
        ASSERT_TRUE(loaded(w));
        w.resize(w.minimumSizeHint().width() + 40, 520);
        left = w.size();
        // A long message stays one line, and does not widen the window.
        w.Problem->setText(QString(400, QLatin1Char('x')));
        w.Problem->show();
        QApplication::processEvents();
        EXPECT_EQ(w.size(), left);
        EXPECT_LT(w.Problem->height(), 2 * w.Problem->fontMetrics().height() + 4);
        QToolButton* close = nullptr;
        for (QToolButton* b : w.findChildren<QToolButton*>()) {
            if (b->accessibleName() == "Close the message" && b->isVisible()) {
                close = b;
            }
        }
        ASSERT_NE(close, nullptr);
        close->click();
        EXPECT_FALSE(w.Problem->isVisible());
        EXPECT_FALSE(close->isVisible());
    }
    HistoryWindow again(file, [] { return false; });
    EXPECT_EQ(again.size(),
              left.boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size()));
    struct stat st {};
    ASSERT_EQ(::stat(HistoryWindow::settings_file().toLocal8Bit().constData(), &st), 0);
    ASSERT_EQ(::stat(QFileInfo(HistoryWindow::settings_file()).absolutePath().toLocal8Bit().constData(),
                     &st),
              0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    again.show();
    ASSERT_TRUE(loaded(again));
}

} // namespace
