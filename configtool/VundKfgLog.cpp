// The address test on the "Server" page and the traffic page "Log".
#include "VundKfg.h"
#include "ui_VundKfg.h"

#include "addresstest.h"
#include "dberror.h"
#include "dbgrid.h"
#include "dbnavigator.h"
#include "dbtable.h"
#include "ddbisam.h"
#include "groupinggrid.h"
#include "groupingmodel.h"
#include "handlerguard.h"
#include "reporting.h"
#include "tablelayouts.h"

#include <QHeaderView>
#include <QSqlError>
#include <QSqlTableModel>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

namespace {

// The traffic grid's columns in their order; the last three of the table's own fields
// shown stay hidden.
struct TrafficColumn
{
    const char *field;
    const char *caption; // nullptr: the field name
    bool hidden;
};
// "LocalId" as the traffic query spells it: the field name is also the column's caption.
using namespace configdb::field;
constexpr TrafficColumn kTrafficColumns[] = {
    {kRequest, nullptr, false},      {kIpAddress, "IP-Adresse", false},
    {kAnswer, nullptr, false},       {kDelay, "Delay (ms)", false},
    {kSearchString, nullptr, false}, {kRecordCount, "Match", false},
    {kCId, nullptr, true},           {kMId, nullptr, true},
    {"LocalId", nullptr, false},     {kID, nullptr, true},
};

// Date-time columns as wide as a whole date and time, so that no time of day is cut off.
void widenToDateTime(QTreeView *view, const QList<int> &columns)
{
    const int width = view->fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000 00:00:00"))
                      + 4 * view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    QHeaderView *header = view->header();
    for (int column : columns)
        header->resizeSection(column, qMax(width, header->sectionSize(column)));
}
} // namespace

void TMainForm::ButIpToVerifyClick()
{
    qv::DbTable *tabIpAccLocal = m_dm->TabIpAccLocal;
    // The walk starts at the first row, and moving there posts the row pending in the
    // grid: the answer is about the list the grid shows.
    if (!m_ui->EdiIpToVerify->text().isEmpty() && tabIpAccLocal->isOpen())
        m_ipAccNavigation->postPending();
    const AddressTestResult result = runAddressTest(tabIpAccLocal, m_ui->EdiIpToVerify->text());
    if (result.outcome == AddressTestOutcome::Accepted || result.outcome == AddressTestOutcome::Rejected)
        showCurrentAccessEntry();
    const AddressTestMessage message = addressTestMessage(result);
    qv::messageBox(message.text, message.caption, message.icon);
    if (result.outcome == AddressTestOutcome::EmptyAddress)
        m_ui->EdiIpToVerify->setFocus();
}

// The access-list grid shows the row the address test left current.
void TMainForm::showCurrentAccessEntry()
{
    QAbstractItemModel *model = m_ui->cxGridIpAccLocal->model();
    const int column = qv::fieldColumn(model, QLatin1String(kIpAddress));
    if (!model || column < 0)
        return;
    const QString pattern = m_dm->TabIpAccLocal->asString(QLatin1String(kIpAddress));
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, column).data(Qt::EditRole).toString() == pattern) {
            m_ui->cxGridIpAccLocal->setCurrentIndex(model->index(row, column));
            return;
        }
    }
}

bool TMainForm::VerifyIp(const QString &aIp, const QString &aMask)
{
    return !aIp.isEmpty() && accessPatternMatches(aMask, aIp);
}

QString TMainForm::NumberToTranslate(const QString &, bool)
{
    return QString();
}

void TMainForm::ActDBCBLogUpdate()
{
    const bool on = m_ui->DBCBLog->isChecked();
    m_ui->PCLdap->setTabVisible(m_ui->PCLdap->indexOf(m_ui->TSRequest), on);
    m_ui->DBCBLog->setText(on ? QStringLiteral("Log [aktiviert]") : QStringLiteral("Log [deaktiviert]"));
}

// Runs the action's update at the next idle moment, as often as the box changes.
void TMainForm::ActDBCBLogUpdateWhenIdle()
{
    QTimer::singleShot(0, this, [this] { qv::guarded([this] { ActDBCBLogUpdate(); }); });
}

void TMainForm::ActDBCBLogExecute() {}

void TMainForm::setUpTrafficGrid()
{
    qv::GroupingGrid *grid = m_ui->cxGridRequest;
    grid->view()->setAlternatingRowColors(true);
    qv::DbTable *traffic = m_dm->TabLdapTraffic;
    // Reads the whole table again, also when it was empty (the table's own refresh
    // rereads its current row).
    const auto reload = [traffic] {
        if (!traffic->model()->select())
            throw qv::DbEngineError::fromSqlError(traffic->model()->lastError(), traffic->tableName());
    };
    m_trafficNavigation = new qv::GroupingGridNavigation(grid, reload, this);
    using qv::DbNavigator;
    m_ui->cxGridRequestNavigator->setVisibleButtons(
        {DbNavigator::First, DbNavigator::Prior, DbNavigator::Next, DbNavigator::Last, DbNavigator::Refresh});
    m_ui->cxGridRequestNavigator->setInfoPanelVisible(true);
    m_ui->cxGridRequestNavigator->setTarget(m_trafficNavigation);
    connect(m_ui->DBCBLog, &QCheckBox::toggled, this, &TMainForm::ActDBCBLogUpdateWhenIdle);
    ActDBCBLogUpdateWhenIdle();
}

void TMainForm::trafficPageChanged()
{
    qv::DbTable *traffic = m_dm->TabLdapTraffic;
    qv::GroupingGrid *grid = m_ui->cxGridRequest;
    if (m_ui->PCLdap->currentWidget() != m_ui->TSRequest || !m_ui->DBCBLog->isChecked()) {
        if (traffic->isOpen()) {
            grid->setSourceModel(nullptr);
            traffic->close();
        }
        return;
    }
    if (traffic->isOpen())
        return;
    traffic->open();
    QSqlTableModel *model = traffic->model();
    QList<int> dateColumns;
    for (const char *field : {kRequest, kAnswer})
        dateColumns << qv::fieldColumn(model, QLatin1String(field));
    for (const TrafficColumn &column : kTrafficColumns) {
        if (column.caption)
            model->setHeaderData(qv::fieldColumn(model, QLatin1String(column.field)), Qt::Horizontal,
                                 QString::fromUtf8(column.caption));
    }
    grid->groupingModel()->setDateColumns(dateColumns);
    grid->setKeyColumn(qv::fieldColumn(model, QLatin1String(kID)));
    // Sorted before the rows come, so that the long table is ordered once.
    grid->sortBy(dateColumns.first(), Qt::DescendingOrder);
    grid->setSourceModel(model);
    QList<int> order;
    QList<int> hidden;
    for (const TrafficColumn &column : kTrafficColumns) {
        order << qv::fieldColumn(model, QLatin1String(column.field));
        if (column.hidden)
            hidden << order.last();
    }
    grid->setColumnLayout(order, hidden);
    widenToDateTime(grid->view(), dateColumns);
    grid->focusFirstRow();
}
