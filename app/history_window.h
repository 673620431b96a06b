// The History window: one row per thermometer with the verdicts kept with
// its checks (sortable, failed and conditional ones marked, filtered by
// serial and date), the records of the selected thermometer below it with
// the difference and the limit that decided each to the hundredth, and a
// chart of its differences over time with the band of their limits. Qt's
// model/view over the history file: the records are fetched page by page
// as the table shows them. The tolerance and guard band boxes are a "what
// if", as the command line's --tolerance and --guard-band: what they hold
// judges every check shown, instead of its kept verdict, and nothing is
// written (empty: the lab's own, shown greyed). The lab's settings are
// changed in Settings… (settings_dialog.h): each change, confirmed with a
// reason, is handed to the history's writer and is an event there; it
// judges only later checks. The
// thermometer table can be saved as CSV, and the selected thermometer's
// certificate as a PDF, made and written on the history's writer. The tab
// Thermometers is the register: each thermometer's entry, editable in place
// (each edit handed to the writer, an event there), its last check and next
// due day, and overdue rows marked; the window opens on it, with a line that
// says how many are overdue, when any is. The window thread never reads the
// file: the summary with the register, the pages and the chart's points are
// read on a worker of the window's and shown when they come ("Loading…"
// until then), and a newer request replaces one not yet answered. With a
// server set, All stations beside the filter has them read from the lab's
// server on that worker; a failure is one line above the tabs.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/history_chart.h"
#include "app/history_models.h"
#include "history/history_documents.h"
#include "history/history_query.h"
#include "history/history_register.h"
#include "history/history_settings.h"
#include "sync/server_answers.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTabWidget;
class QTableView;
class QTimer;
class SettingsDialog;

// What the window's worker reads the file with, and the newest request of
// each kind; a task of an older one does nothing.
struct HistoryReads {
    std::string file;
    HistoryDb db; // on the worker's thread only
    std::atomic<std::uint64_t> summary{0};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> chart{0};
    std::atomic<bool> reopen{false}; // open the file afresh before the next summary
    AnswerConnection server;         // All stations: the lab's server, on the worker only
};

// The summary as the worker read it, for the window thread.
struct SummaryLoad {
    bool open = false;  // the file was read
    bool older = false; // its schema is older: the writer brings it up to date
    bool readFailed = false;
    std::string error;
    Settings settings;
    std::vector<ThermometerSummary> rows;
    std::vector<ThermometerDue> due; // the register with what is due
    std::string serverError;         // All stations: why the server did not answer
};

class HistoryWindow : public QWidget {
  public:
    // `file` is the history file; `fahrenheit` tells the unit the main
    // window shows.
    HistoryWindow(std::string file, std::function<bool()> fahrenheit, QWidget* parent = nullptr);
    ~HistoryWindow() override;

    // The size it opens at without one kept: every column and the filter
    // row on a 1280 × 800 screen.
    static QSize default_size();
    // The window's own settings (its size, the last folder saved to):
    // window.ini in the configuration folder, made private.
    static QString settings_file();

    // Reads the file again (the window does it when a read has added
    // records), on the worker; shown when it comes.
    void reload();
    // A request to the worker has not been answered yet.
    bool loading() const;
    // The thermometer table as CSV, as shown (filtered and sorted).
    std::string table_csv() const;
    bool export_csv(const QString& path, QString& error) const;
    // Certificate…: asks where to save (askDocumentPath), then hands the
    // certificate of the selected thermometer, over the dates shown, to the
    // history's writer; the outcome shows in DocumentOutcome. Report…: the
    // same for the report of the newest read.
    void save_certificate();
    void save_read_report();
    // The save dialog; tests put their own path here. Empty: not saved.
    std::function<QString(const QString& title, const QString& suggested)> askDocumentPath;

    QLineEdit* SerialFilter;
    // Checked: the thermometers, records and chart of every station, from
    // the lab's server (read on the worker); shown when a server is set.
    QPushButton* AllStations;
    QCheckBox* SinceCheck;
    QDateEdit* SinceDate;
    QLineEdit* Tolerance; // what if: a tolerance in degrees C; empty: the lab's
    QLineEdit* GuardBand; // what if: a guard band; empty: the lab's
    QLabel* WhatIfNote;   // says that a what if is shown, and by which rule
    QPushButton* SettingsButton;
    // Settings…: the dialog of the lab's settings, open (window-modal, not
    // waited for); what it confirms goes to the history's writer.
    SettingsDialog* open_settings();
    QLabel* Problem;
    QPushButton* CertificateButton;
    QPushButton* ReportButton;
    QLabel* DocumentOutcome;
    QLabel* Loading; // "Loading…" while the worker reads
    QTableView* Thermometers;
    QTabWidget* Tabs;     // the checks, and the register
    QTableView* Register; // the tab Thermometers
    QLabel* DueLine;      // "3 thermometers are overdue"
    RegisterModel* registerModel;
    QSortFilterProxyModel* registerView;
    QTableView* Records;
    HistoryChart* Chart;
    ThermometerModel* thermometerModel;
    QSortFilterProxyModel* thermometerView;
    RecordModel* recordModel;

  private:
    HistoryFilter current_filter() const;
    void summary_loaded(std::uint64_t request, SummaryLoad load);
    void show_selected();
    void ask_page(const HistoryFilter& filter, const std::optional<RecordKey>& after,
                  std::uint64_t request);
    void show_loading();
    void setting_edited(QLineEdit* box, const std::string& key);
    // The rule of the what-if boxes; nullopt when they are empty, or with
    // `problem` when what they hold is no rule.
    std::optional<Rule> what_if(std::string& problem) const;
    void show_what_if(); // the line that says so
    void setting_done(const std::string& problem);
    void show_problem(const std::string& text);
    // The outcome of a document handed to the writer, on the window's thread.
    std::function<void(IssuedDocument)> document_done(const QString& what, const QString& path);
    void register_edited(const ThermometerEntry& entry, const std::string& fault);
    void register_done(const std::string& problem);

    std::string file;
    std::function<bool()> fahrenheit;
    std::shared_ptr<HistoryReads> reads;
    bool summaryLoading = false;  // a summary asked for has not come
    bool acrossStations = false;  // the summary shown is the server's
    std::uint64_t chartShown = 0; // the chart request drawn last
    bool historyOpen = false;     // the last summary read the file
    std::string note;             // told when the summary asked for comes
    Settings settings;            // as last read from the file
    bool updating = false;        // the writer brings an older file up to date
    std::string updateProblem;    // why it could not; not asked again
    std::uint64_t seenCommits = 0;
    std::uint64_t seenReads = 0;
    std::int64_t lastReloadMs = 0;
    bool loadedOnce = false; // the first load chooses the tab
    // The first thermometer's first page, shown before the summary came,
    // for the summary request `firstPageFor`: kept when it selects that
    // thermometer.
    std::string firstPageSerial;
    std::uint64_t firstPageFor = 0;
    bool keepFirstPage = false;
    QTimer* watch;
};

// Opens the History window, or raises the one that is open.
HistoryWindow* show_history_window(QWidget* owner, const std::string& file,
                                   std::function<bool()> fahrenheit);
