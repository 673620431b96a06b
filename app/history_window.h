// The History window: one row per thermometer with the verdicts kept with
// its checks (sortable, failed and conditional ones marked, filtered by
// serial and date), the records of the selected thermometer below it with
// the difference and the limit that decided each to the hundredth, and a
// chart of its differences over time with the band of their limits. Qt's
// model/view over the history file: the records are fetched page by page
// as the table shows them. The tolerance and guard band boxes are the
// history's own settings (kx2740 config): a change is handed to the
// history's writer and is an event there; it judges only later checks. The
// thermometer table can be saved as CSV. The tab Thermometers is the
// register: each thermometer's entry, editable in place (each edit handed
// to the writer, an event there), its last check and next due day, and
// overdue rows marked; the window opens on it, with a line that says how
// many are overdue, when any is.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <functional>
#include <vector>

#include "history_query.h"
#include "history_register.h"
#include "history_settings.h"

class QChartView;
class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QTabWidget;
class QTableView;
class QTimer;
class QLineSeries;
class QAreaSeries;
class QDateTimeAxis;
class QValueAxis;

// The thermometers: every row loaded (one per serial, few).
class ThermometerModel : public QAbstractTableModel {
  public:
    explicit ThermometerModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void reset_rows(std::vector<ThermometerSummary> rows, bool fahrenheit);
    const std::vector<ThermometerSummary>& summaries() const { return rows; }
    bool fahrenheit() const { return inF; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

  private:
    std::vector<ThermometerSummary> rows;
    bool inF = false;
};

// The register with what is due: every entry loaded (few). An edit of a
// field is checked here and handed to `edited` with the entry as it would
// be; the row shows the change once the history has it.
class RegisterModel : public QAbstractTableModel {
  public:
    explicit RegisterModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void reset_rows(std::vector<ThermometerDue> rows);
    const std::vector<ThermometerDue>& entries() const { return rows; }
    std::function<void(const ThermometerEntry&, const std::string& fault)> edited;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  private:
    std::vector<ThermometerDue> rows;
};

// The records of one thermometer, fetched as they are shown.
class RecordModel : public QAbstractTableModel {
  public:
    static constexpr long PAGE = 256;
    explicit RecordModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void show_records(sqlite3* db, const HistoryFilter& filter, bool fahrenheit);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  private:
    sqlite3* db = nullptr;
    HistoryFilter filter;
    bool inF = false;
    bool exhausted = true;
    std::vector<KeptRecord> rows;
};

class HistoryWindow : public QWidget {
  public:
    // `file` is the history file; `fahrenheit` tells the unit the main
    // window shows.
    HistoryWindow(std::string file, std::function<bool()> fahrenheit, QWidget* parent = nullptr);
    ~HistoryWindow() override;

    // Reads the file again (the window does it when a read has added records).
    void reload();
    // The thermometer table as CSV, as shown (filtered and sorted).
    std::string table_csv() const;
    bool export_csv(const QString& path, QString& error) const;

    QLineEdit* SerialFilter;
    QCheckBox* SinceCheck;
    QDateEdit* SinceDate;
    QLineEdit* Tolerance; // the history's `tolerance`, in degrees C
    QLineEdit* GuardBand; // its `guard-band`
    QLabel* Problem;
    QTableView* Thermometers;
    QTabWidget* Tabs;     // the checks, and the register
    QTableView* Register; // the tab Thermometers
    QLabel* DueLine;      // "3 thermometers are overdue"
    RegisterModel* registerModel;
    QSortFilterProxyModel* registerView;
    QTableView* Records;
    QChartView* Chart;
    ThermometerModel* thermometerModel;
    QSortFilterProxyModel* thermometerView;
    RecordModel* recordModel;

  private:
    HistoryFilter current_filter() const;
    void show_selected();
    void draw_chart(const std::string& serial);
    void setting_edited(QLineEdit* box, const std::string& key);
    void setting_done(const std::string& problem);
    void show_problem(const std::string& text);
    void register_edited(const ThermometerEntry& entry, const std::string& fault);
    void register_done(const std::string& problem);

    std::string file;
    std::function<bool()> fahrenheit;
    HistoryDb db;
    Settings settings;         // as last read from the file
    bool updating = false;     // the writer brings an older file up to date
    std::string updateProblem; // why it could not; not asked again
    std::uint64_t seenCommits = 0;
    std::uint64_t seenReads = 0;
    std::int64_t lastReloadMs = 0;
    bool loadedOnce = false; // the first load chooses the tab
    QTimer* watch;
    QLineSeries* differences;
    QLineSeries* upper;
    QLineSeries* lower;
    QAreaSeries* band;
    QDateTimeAxis* timeAxis;
    QValueAxis* valueAxis;
};

// Opens the History window, or raises the one that is open.
HistoryWindow* show_history_window(QWidget* owner, const std::string& file,
                                   std::function<bool()> fahrenheit);
