/*
 * Turns kept records into chart points and draws one thermometer's differences as a line over a
 * shaded band that runs from minus to plus the limit. chart_point converts a record's packed date
 * and time to milliseconds since the epoch, and its hundredths to degrees. draw rebuilds every
 * series and rescales both axes on each call, so nothing carries over from the last thermometer
 * drawn. The band is the area between an upper step line and its mirror below zero. The time
 * axis's tick count follows the view's width through resizeEvent.
 */
#include "app/history_chart.h"

#include <QAreaSeries>
#include <QChart>
#include <QColor>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "app/history_text.h"
#include "history/history_limits.h"
#include "protocol/record.h"

namespace {

// Hundredths of a degree Celsius as degrees in the unit shown.
double degrees_in_unit(double hundredthsCelsius, bool fahrenheit) {
    // Dividing by 100 turns hundredths into degrees, so a value of 150 becomes 1.5.
    return difference_in_unit(hundredthsCelsius, fahrenheit) / 100.0;
}

} // namespace

std::optional<ChartPoint> chart_point(const KeptRecord& k, bool fahrenheit) {
    const RecordFields& f = k.fields;
    const RecordDate d = unpack_date(f.date);
    // The year is kept as an offset from 2000, so 26 gives 2026. A month or day out of range makes
    // the QDate invalid, which is checked next.
    const QDate date(2000 + d.year, d.month, d.day);
    const QTime time(f.hour, f.minute);
    // A record whose stored date or time Qt rejects, such as month 13 or hour 25, gets no point
    // rather than a misplaced one.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    // x is in milliseconds since the epoch, the scale the QDateTimeAxis range is set in by draw.
    return ChartPoint{static_cast<double>(QDateTime(date, time).toMSecsSinceEpoch()),
                      degrees_in_unit(f.difference, fahrenheit),
                      degrees_in_unit(k.kept.limit, fahrenheit)};
}

HistoryChart::HistoryChart(QWidget* parent) : QChartView(new QChart, parent) {
    differences = new QLineSeries;
    differences->setName(QStringLiteral("Difference"));
    differences->setPointsVisible(true);
    upper = new QLineSeries;
    lower = new QLineSeries;
    // The band fills between `upper` and `lower`. Both start empty and are filled by draw.
    band = new QAreaSeries(upper, lower);
    band->setName(QStringLiteral("Limit"));
    band->setColor(QColor(0, 160, 0, 50));
    band->setBorderColor(QColor(0, 160, 0, 120));
    QChart* c = chart();
    c->addSeries(band);
    c->addSeries(differences);
    timeAxis = new QDateTimeAxis;
    timeAxis->setFormat(QStringLiteral("MMM yyyy"));
    valueAxis = new QValueAxis;
    // Ticks at 0 and at multiples of the limit: the band's edges on a tick.
    valueAxis->setTickType(QValueAxis::TicksDynamic);
    valueAxis->setTickAnchor(0);
    c->addAxis(timeAxis, Qt::AlignBottom);
    c->addAxis(valueAxis, Qt::AlignLeft);
    // Each series is attached to both axes. A series that is not attached would not be placed by
    // the ranges draw sets.
    for (QAbstractSeries* s :
         {static_cast<QAbstractSeries*>(band), static_cast<QAbstractSeries*>(differences)}) {
        s->attachAxis(timeAxis);
        s->attachAxis(valueAxis);
    }
    c->legend()->setAlignment(Qt::AlignBottom);
    setRenderHint(QPainter::Antialiasing);
    setMinimumSize(380, 200);
    // Sets the ticks for the starting width, before any resize event has come.
    fit_time_ticks();
}

void HistoryChart::fit_time_ticks() {
    // "Feb 2026" with room on both sides: about 90 pixels a label.
    const int room = std::max(0, width() - 120);
    // For example, a width of 500 leaves 380, and 380 / 90 + 1 gives 5 ticks. The clamp keeps at
    // least both ends and at most 8 labels.
    timeAxis->setTickCount(std::clamp(room / 90 + 1, 2, 8));
}

void HistoryChart::resizeEvent(QResizeEvent* event) {
    // The tick count is set before the base class lays out the resized view, so the new layout
    // already uses it.
    fit_time_ticks();
    QChartView::resizeEvent(event);
}

void HistoryChart::draw(const std::string& serial, const std::vector<ChartPoint>& drawn,
                        const Settings& settings, bool inF) {
    QList<QPointF> points;
    // Both start at 0, so the value range always includes zero even when every difference has the
    // same sign.
    double lowest = 0;
    double highest = 0;
    // The band follows the limit kept with each check.
    QList<QPointF> limits;
    for (const ChartPoint& p : drawn) {
        points.append(QPointF(p.x, p.difference));
        limits.append(QPointF(p.x, p.limit));
        lowest = std::min(lowest, p.difference);
        highest = std::max(highest, p.difference);
    }
    differences->replace(points);
    std::string fault;
    // The fault is ignored. When the tolerance cannot be parsed, the band with no points falls
    // back to 0.
    const std::optional<Limits> now =
        parse_limits(setting_value(settings, "tolerance"), false, fault);
    // The band starts at the first check's kept limit. With no points, it uses the present
    // tolerance.
    double tol =
        limits.isEmpty() ? degrees_in_unit(now ? now->elsewhere : 0, inF) : limits.front().y();
    QDateTime from = QDateTime::currentDateTime().addDays(-30);
    QDateTime to = QDateTime::currentDateTime();
    // The axis runs from a day before the first check to a day after the last, so the end points
    // are not drawn on the edge. With no checks, it shows the last 30 days.
    if (!points.isEmpty()) {
        from = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(points.front().x())).addDays(-1);
        to = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(points.back().x())).addDays(1);
    }
    const double x0 = static_cast<double>(from.toMSecsSinceEpoch());
    const double x1 = static_cast<double>(to.toMSecsSinceEpoch());
    // The upper edge is a step line: up to each check it holds the level before it, then it jumps
    // to that check's limit. For example, limits 0.5 at t1 and 0.3 at t2 give (x0,0.5) (t1,0.5)
    // (t1,0.5) (t2,0.5) (t2,0.3) (x1,0.3).
    QList<QPointF> top = {QPointF(x0, tol)};
    for (const QPointF& p : limits) {
        top.append(QPointF(p.x(), top.back().y()));
        top.append(p);
        // tol ends as the widest limit, so the value range and the ticks below cover the whole
        // band.
        tol = std::max(tol, p.y());
    }
    top.append(QPointF(x1, top.back().y()));
    QList<QPointF> bottom;
    // The lower edge mirrors the upper one below zero.
    for (const QPointF& p : top) {
        bottom.append(QPointF(p.x(), -p.y()));
    }
    upper->replace(top);
    lower->replace(bottom);
    timeAxis->setRange(from, to);
    // This adds 20% headroom, plus 0.1 so that an all-zero chart still has a range. For example,
    // tol 0.5 with differences from -0.3 to 0.7 gives 0.7 × 1.2 + 0.1 = 0.94.
    const double reach = std::max({tol, -lowest, highest}) * 1.2 + 0.1;
    valueAxis->setRange(-reach, reach);
    // The limit, or a whole multiple of it where the differences reach far:
    // at most about four ticks each side.
    if (tol > 0) {
        // For example, reach 0.94 with tol 0.5 gives ceil(0.47) = 1, so the interval is 0.5. Reach
        // 5 gives ceil(2.5) = 3, so the interval is 1.5.
        valueAxis->setTickInterval(tol * std::max(1.0, std::ceil(reach / tol / 4)));
    } else {
        // Without a positive limit there are about four ticks on each side, never closer together
        // than 0.1.
        valueAxis->setTickInterval(std::max(0.1, reach / 4));
    }
    valueAxis->setTitleText(QStringLiteral("Difference(%1)").arg(unit_sign(inF)));
    chart()->setTitle(serial.empty() ? QString() : to_qstring(serial));
}
