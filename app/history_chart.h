// The History window's chart: one thermometer's differences over time,
// drawn over the band of the limit kept with each check (the tolerance set
// now when there is none), in the unit shown.
#pragma once

#include <QChartView>
#include <optional>
#include <string>
#include <vector>

#include "history/history_query.h"
#include "history/history_settings.h"

class QAreaSeries;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

// One point of the chart: the check's time, its difference and its limit
// (in the unit shown).
struct ChartPoint {
    double x = 0;
    double difference = 0;
    double limit = 0;
};

// The point of a kept record; none when its date or time is not a valid one.
std::optional<ChartPoint> chart_point(const KeptRecord& k, bool fahrenheit);

class HistoryChart : public QChartView {
  public:
    explicit HistoryChart(QWidget* parent = nullptr);
    // Draws `points` (in time order) for `serial`; with none, the band is
    // the tolerance in `settings`.
    void draw(const std::string& serial, const std::vector<ChartPoint>& points,
              const Settings& settings, bool fahrenheit);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // As many month labels as the width has room for, each whole.
    void fit_time_ticks();
    QLineSeries* differences;
    QLineSeries* upper;
    QLineSeries* lower;
    QAreaSeries* band;
    QDateTimeAxis* timeAxis;
    QValueAxis* valueAxis;
};
