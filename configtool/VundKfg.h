#pragma once

#include "attributemapping.h"

#include <QString>
#include <QWidget>
#include <memory>

struct ConsoleSettings;
class TDMDBIsam;
class QAbstractItemView;
class QListWidget;
class QMenu;

namespace qv {
class DbGridColumns;
class DbGridNavigation;
class GroupingGridNavigation;
class DbRecordBinder;
class DbTable;
class DbTableNavigation;
}
namespace Ui {
class TMainForm;
}

// VundKfg's main window: the LDAP profiles, the console settings, the IP access list and
// the local dialling profiles through controls bound to the data module's tables, the
// attribute mapping editor, the traffic page and address test, the docked telnet window.
class TMainForm : public QWidget
{
    Q_OBJECT
public:
    // Builds the window on the data module DMDBIsam, reads the registry and connects the
    // database; the tables open one second later (the data module's set-up) and the bound
    // controls fill then.
    explicit TMainForm(QWidget *Owner = nullptr);
    ~TMainForm() override;

    bool VerifyIp(const QString &aIp, const QString &aMask);
    QString NumberToTranslate(const QString &aNumber, bool addAmt);

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void PCLdapChange();
    void BtnUebernehmenClick();
    void BtnSchliessenClick();
    void TBBeendenClick();
    void BitBtnCertFileClick();
    void DBCBCertStoreTypeChange();
    void TBInfoClick();

    // Attribute mapping.
    void DBEdiProfilChange();
    void LBSource_NewClick();
    void LBSource_DeleteClick();
    void LBDestination_NewClick();
    void LBDestination_DeleteClick();

    // Address test and traffic page.
    void ButIpToVerifyClick();
    void ActDBCBLogExecute();
    void DBCBLogClick();

private:
    // Reached from events, not connections.
    void FormCreate();
    void FormCloseQuery(bool &CanClose);
    void FormClose();
    void ListBoxAttributesDblClick();
    void ListBoxDbFieldsDblClick();
    void ActDBCBLogUpdate();

    void bindControls();
    void setUpGrids();
    void connectHandlers();
    void connectToDatabase();
    // What the telnet window connects with: the console settings controls as they stand.
    ConsoleSettings consoleSettings() const;
    // Item index of the store type combo for its text: -1 for a text that is no item.
    int certStoreTypeIndex() const;
    void reloadMapping();
    void writeBackMapping();
    void pickInto(const QListWidget *pickList, AttributeMapping::Side side);
    void newEntry(AttributeMapping::Side side, const QString &prompt);
    void deleteEntry(AttributeMapping::Side side, const QAbstractItemView *list);
    // Step of a page change that opens or closes the traffic table.
    void trafficPageChanged();
    void setUpTrafficGrid();
    void ActDBCBLogUpdateWhenIdle();
    void showCurrentAccessEntry();

    std::unique_ptr<Ui::TMainForm> m_ui;
    // The data module, as DMDBIsam stood when the window was built.
    TDMDBIsam *m_dm;
    qv::DbRecordBinder *m_linkLdapFields = nullptr;
    qv::DbRecordBinder *m_linkTcpFields = nullptr;
    qv::DbTableNavigation *m_profileNavigation = nullptr;
    qv::DbGridColumns *m_ipAccColumns = nullptr;
    qv::DbGridColumns *m_localKfgColumns = nullptr;
    qv::DbGridColumns *m_lookupColumns = nullptr;
    qv::DbGridNavigation *m_ipAccNavigation = nullptr;
    qv::DbGridNavigation *m_localKfgNavigation = nullptr;
    qv::GroupingGridNavigation *m_trafficNavigation = nullptr;
    // The pairs of the "Attribute" page; ListBoxSource and ListBoxDestination show them.
    AttributeMapping m_mapping;
    QMenu *PopupMenuListBoxSource = nullptr;
    QMenu *PopupMenuListBoxDestination = nullptr;
};

extern TMainForm *MainForm;
