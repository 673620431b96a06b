// The History window's tables over the history file: the thermometers with
// the verdicts kept with their checks, the register with what is due, and
// the records of one thermometer, fetched page by page as the table shows
// them. Failed and conditional rows are marked; sorting goes by the values
// (Qt::UserRole), showing by the texts.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/history_query.h"
#include "history/history_register.h"

// The thermometers: every row loaded (one per serial, few).
class ThermometerModel : public QAbstractTableModel {
  public:
    enum Column {
        Serial,
        Checks,
        First,
        Last,
        LastDiff,
        LastLimit,
        WorstDiff,
        Passed,
        Conditional,
        Failed,
        VerdictColumn
    };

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
    enum Column {
        RegSerial,
        RegModel,
        RegLocation,
        RegOwner,
        RegInterval,
        RegStatus,
        RegNote,
        RegLastCheck,
        RegLastVerdict,
        RegNextDue,
        RegDue,
        RegisterColumns
    };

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

// The records of one thermometer, fetched as they are shown: a page is
// asked for and comes later, to add_page.
class RecordModel : public QAbstractTableModel {
  public:
    static constexpr long PAGE = 256;
    enum Column {
        Date,
        Time,
        Irt,
        Target,
        BlackBody,
        Difference,
        Limit,
        RecordVerdict,
        Index,
        FirstRead,
        RecordColumns
    };

    // Asks for the page after `after` (the first when it holds none) of
    // the records shown for `request`.
    using PageAsk = std::function<void(
        const HistoryFilter& filter, const std::optional<RecordKey>& after, std::uint64_t request)>;
    explicit RecordModel(PageAsk ask, QObject* parent = nullptr)
        : QAbstractTableModel(parent), ask(std::move(ask)) {}
    // The records of `filter` from the first page on; none when `request`
    // is 0 (no history, or no thermometer).
    void show_records(std::uint64_t request, const HistoryFilter& filter, bool fahrenheit);
    // The same, with the first page read already.
    void show_first_page(std::uint64_t request, const HistoryFilter& filter, bool fahrenheit,
                         std::vector<KeptRecord> page, std::optional<RecordKey> key, bool last);
    // A page read for `request`: dropped when the model shows another.
    void add_page(std::uint64_t request, std::vector<KeptRecord> page,
                  std::optional<RecordKey> next, bool last);
    // A page was asked for and has not come yet.
    bool loading() const { return asked; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  private:
    PageAsk ask;
    std::uint64_t shown = 0; // the request of the records shown
    HistoryFilter filter;
    bool inF = false;
    bool exhausted = true;
    bool asked = false;
    std::optional<RecordKey> next; // the last record fetched
    std::vector<KeptRecord> rows;
};
