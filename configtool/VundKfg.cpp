/*
 * Main configuration window. It ties widgets to the current records of the LDAP-profile and
 * TCP-link data sets held by the global data module. It shows two grids, one for access IP
 * patterns and one for local dialing profiles, and edits an attribute-to-field mapping stored as
 * two text fields of the profile record. The constructor binds controls, builds the grids and
 * connects handlers before it connects to the database. Handlers run through the qv guard helpers.
 * Closing first asks whether pending edits in four tables should be posted or cancelled, then
 * closes the telnet form and, once the close is accepted, the open tables.
 */
#include "VundKfg.h"
#include "ui_VundKfg.h"

#include "addresstest.h"
#include "dbcontrols.h"
#include "dbgrid.h"
#include "dbnavigator.h"
#include "ddbisam.h"
#include "dinfo.h"
#include "germantexts.h"
#include "handlerguard.h"
#include "ltelnet.h"
#include "qvexception.h"
#include "reporting.h"
#include "tablelayouts.h"
#include "typingcontrols.h"

#include <algorithm>

#include <QCloseEvent>
#include <QDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QSqlTableModel>
#include <QStyle>

// Set by the first form constructed and cleared only by that same form's destructor, so a later
// instance never takes it over.
TMainForm *MainForm = nullptr;

namespace {

using namespace configdb::field;

const QString kCaptionError = QStringLiteral("Fehler");

// True while the table holds an unposted record, edited or newly inserted; the close query and the
// save button use it to choose between post and cancel, and writers use it to avoid calling edit()
// on a record already in edit.
bool isEditing(const qv::DbTable *table)
{
    return table->state() == qv::DbTable::State::Edit || table->state() == qv::DbTable::State::Insert;
}

// Texts of all rows in display order; an empty list gives an empty string list.
QStringList listLines(const QListWidget *list)
{
    QStringList lines;
    for (int row = 0; row < list->count(); ++row)
        lines << list->item(row)->text();
    return lines;
}

// The current line when it is also selected, else -1.
int selectedRow(const QAbstractItemView *list)
{
    // A current index that the user deselected, for example by a ctrl-click, counts as no line.
    const QModelIndex current = list->currentIndex();
    return current.isValid() && list->selectionModel()->isSelected(current) ? current.row() : -1;
}
} // namespace

// m_dm is the global DMDBIsam data module; every table used by the form is reached through it.
TMainForm::TMainForm(QWidget *Owner) : QWidget(Owner), m_ui(std::make_unique<Ui::TMainForm>()), m_dm(DMDBIsam)
{
    m_ui->setupUi(this);
    // No maximize button, and setFixedSize pins the layout at 900 by 640 pixels.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(900, 640);
    m_ui->TBInfo->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    if (!MainForm)
        MainForm = this;
    // Grid models, binders and the tables' opened handlers all exist before connectToDatabase
    // runs, so a table opened during connection already has a grid to fill.
    bindControls();
    setUpGrids();
    setUpTrafficGrid();
    connectHandlers();
    // A qv::Exception from the German texts or the connection is shown and construction goes on,
    // so the window still opens without a database.
    try {
        qv::installGermanQtTexts();
        // Both pointers must be null before FormCreate, which creates the telnet form only while
        // FLTelnet is null.
        FLTelnet = nullptr;
        DFInfo = nullptr;
        connectToDatabase();
    } catch (const qv::Exception &error) {
        qv::showException(error);
    }
    FormCreate();
}

TMainForm::~TMainForm()
{
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::connectToDatabase()
{
    // Both calls signal success with 0; a failed registry read still lets the connection be tried,
    // and each failure shows its own error box instead of throwing.
    if (m_dm->ReadRegistry() != 0)
        qv::messageBox(QStringLiteral("Registry konnte nicht geöffnet werden!"), kCaptionError, qv::MsgIcon::Error);
    if (m_dm->ConnectToDatabase() != 0)
        qv::messageBox(QStringLiteral("Verbindung zur Datenbank konnte nicht hergestellt werden!"), kCaptionError,
                       qv::MsgIcon::Error);
}

void TMainForm::bindControls()
{
    // Each binder is a child of the form and ties widgets to fields of its data set's current
    // record by field name; the LDAP and TCP binders each bind kAccIpToReceive to a memo of their
    // own, within separate data sets.
    m_linkLdapFields = new qv::DbRecordBinder(m_dm->DSLinkLdap->dataSet(), this);
    qv::DbRecordBinder &ldap = *m_linkLdapFields;
    ldap.bindLineEdit(m_ui->DBEdiProfil, QLatin1String(kProfil));
    ldap.bindLineEdit(m_ui->DBEdiLdapPort, QLatin1String(kPort));
    ldap.bindLineEdit(m_ui->DBEdiConfigSettings, QLatin1String(kSettings));
    ldap.bindFlagCheckBox(m_ui->DBCBReplaceUmlaute, QLatin1String(kReplaceUmlaute));
    ldap.bindFlagCheckBox(m_ui->DBCBLog, QLatin1String(kLog));
    ldap.bindMemo(m_ui->DBMemoAccIpToRequest, QLatin1String(kAccIpToReceive));
    ldap.bindComboBox(m_ui->DBCBSSLStartMode, QLatin1String(kSSLStartMode));
    ldap.bindComboBox(m_ui->DBCBCertStoreType, QLatin1String(kSSLCertStoreType));
    ldap.bindComboBox(m_ui->DBCBSSLCertStore, QLatin1String(kSSLCertStore));
    ldap.bindLineEdit(m_ui->DBEdiCertStorePassword, QLatin1String(kSSLCertStorePassword));
    ldap.bindLineEdit(m_ui->DBEdiSSLCertSubject, QLatin1String(kSSLCertSubject));
    ldap.bindFlagCheckBox(m_ui->DBCBSSLAuthenticateClients, QLatin1String(kSSLAuthenticateClients));
    ldap.bindLineEdit(m_ui->DBEdiHoldConnection, QLatin1String(kHoldConnection));
    ldap.bindLineEdit(m_ui->DBEdiMaxRowCount, QLatin1String(kMaxRowCount));
    ldap.bindLineEdit(m_ui->DBEdiDelay, QLatin1String(kDelayRetval));
    ldap.bindLineEdit(m_ui->DBEdiMaxRecords, QLatin1String(kMaxRetval));
    ldap.bindFlagCheckBox(m_ui->DBCBVundSearch, QLatin1String(kVundSearch));
    ldap.bindMemo(m_ui->DBMemoSQL, QLatin1String(kSQL));
    ldap.bindMemo(m_ui->DBMemoNotiz, QLatin1String(kNotiz));

    // The telnet server, port and enter/exit strings bound here are the widgets consoleSettings
    // reads.
    m_linkTcpFields = new qv::DbRecordBinder(m_dm->DSLinkTcp->dataSet(), this);
    qv::DbRecordBinder &tcp = *m_linkTcpFields;
    tcp.bindLineEdit(m_ui->DBEdiPortTcp, QLatin1String(kPort));
    tcp.bindMemo(m_ui->DBMemoAccIpToReceive, QLatin1String(kAccIpToReceive));
    tcp.bindLineEdit(m_ui->DBEdiServerTn, QLatin1String(kServerTn));
    tcp.bindLineEdit(m_ui->DBEdiPortTn, QLatin1String(kPortTn));
    tcp.bindComboBox(m_ui->DBCBEingabe, QLatin1String(kSendForEnter));
    tcp.bindLineEdit(m_ui->DBEdiSendForExit, QLatin1String(kSendForExit));

    m_profileNavigation = new qv::DbTableNavigation(m_dm->DSLinkLdap->dataSet(), this);
    m_ui->DBNavigator->setTarget(m_profileNavigation);

    // The two list views show m_mapping's own models, so the lists follow reload, pick and delete
    // without further code here.
    m_ui->ListBoxSource->setModel(m_mapping.model(AttributeMapping::Side::Attributes));
    m_ui->ListBoxDestination->setModel(m_mapping.model(AttributeMapping::Side::AssignedFields));
}

void TMainForm::setUpGrids()
{
    using qv::DbNavigator;
    using qv::GridColumn;
    // Column sets choose named fields and headers; their source models are set only in the tables'
    // opened handlers below.
    m_ipAccColumns =
        new qv::DbGridColumns({GridColumn{QLatin1String(kIpAddress), QStringLiteral("IP-Addresss")},
                               GridColumn{QLatin1String(kNameLocalProfil), QStringLiteral("Regional-Profil")}},
                              this);
    m_localKfgColumns = new qv::DbGridColumns(
        {GridColumn{QLatin1String(kID)}, GridColumn{QLatin1String(kAktiv), {}, {}, true},
         GridColumn{QLatin1String(kProfilname)}, GridColumn{QLatin1String(kCountryCode), QStringLiteral("Ländercode")},
         GridColumn{QLatin1String(kAreaCode), QStringLiteral("Orts-Kz.")},
         GridColumn{QLatin1String(kBaseNumber), QStringLiteral("Stammnummer")},
         GridColumn{QLatin1String(kPrefixInt), QStringLiteral("Prefix-Int.")},
         GridColumn{QLatin1String(kPrefixNat), QStringLiteral("Prefix-Nat.")},
         GridColumn{QLatin1String(kLineCode), QStringLiteral("Amts-Kz.")},
         GridColumn{QLatin1String(kNumberOfDigits), QStringLiteral("ab Anz. Ziffern"),
                    QStringLiteral("ab welcher Anzahl Ziffern soll die Amtskennziffer vorangestellt werden?")}},
        this);
    // Lookup rows come from the local profile table and feed the combo box that edits the IP
    // grid's profile column.
    m_lookupColumns =
        new qv::DbGridColumns({GridColumn{QLatin1String(kAktiv), {}, {}, true}, GridColumn{QLatin1String(kProfilname)},
                               GridColumn{QLatin1String(kCountryCode), QStringLiteral("Country-Code")},
                               GridColumn{QLatin1String(kAreaCode), QStringLiteral("Area-Code")},
                               GridColumn{QLatin1String(kBaseNumber), QStringLiteral("Stammnummer")},
                               GridColumn{QLatin1String(kPrefixInt), QStringLiteral("Prefix International")},
                               GridColumn{QLatin1String(kPrefixNat), QStringLiteral("Prefix National")},
                               GridColumn{QLatin1String(kLineCode), QStringLiteral("Amtskennziffer")},
                               GridColumn{QLatin1String(kNumberOfDigits), QStringLiteral("ab Anzahl Ziffern")}},
                              this);

    qv::DbTable *ipAcc = m_dm->DSIpAccLocal->dataSet();
    qv::DbTable *localKfg = m_dm->DSLocalKfg->dataSet();
    m_ui->cxGridIpAccLocal->setModel(m_ipAccColumns);
    m_ui->cxGridLocalKfg->setModel(m_localKfgColumns);
    m_ui->cxGridIpAccLocal->setItemDelegate(new qv::DbFieldDelegate(ipAcc, this));
    m_ui->cxGridLocalKfg->setItemDelegate(new qv::DbFieldDelegate(localKfg, this));
    // Column 1, the regional profile, is edited with a combo listing local profiles by
    // kProfilname.
    m_ui->cxGridIpAccLocal->setItemDelegateForColumn(
        1, new qv::LookupComboDelegate(ipAcc, m_lookupColumns, QLatin1String(kProfilname), this));
    for (QTableView *grid : {m_ui->cxGridIpAccLocal, m_ui->cxGridLocalKfg}) {
        grid->horizontalHeader()->setStretchLastSection(true);
        grid->verticalHeader()->setDefaultSectionSize(22);
    }

    // A pattern that does not compile would only fail when the service checks a client.
    ipAcc->setBeforePost([ipAcc] { checkPendingAccessPatterns(ipAcc->model()); });
    m_ipAccNavigation = new qv::DbGridNavigation(ipAcc, m_ui->cxGridIpAccLocal, this);
    m_localKfgNavigation = new qv::DbGridNavigation(localKfg, m_ui->cxGridLocalKfg, this);
    // The IP grid offers page-wise stepping but no refresh; the local profile grid gets refresh
    // and an info panel instead.
    m_ui->cxGridIpAccLocalNavigator->setVisibleButtons({DbNavigator::First, DbNavigator::PriorPage, DbNavigator::Prior,
                                                        DbNavigator::Next, DbNavigator::Last, DbNavigator::Insert,
                                                        DbNavigator::Delete, DbNavigator::Post, DbNavigator::Cancel});
    m_ui->cxGridIpAccLocalNavigator->setTarget(m_ipAccNavigation);
    m_ui->cxGridLocalKfgNavigator->setVisibleButtons({DbNavigator::First, DbNavigator::Prior, DbNavigator::Next,
                                                      DbNavigator::Last, DbNavigator::Insert, DbNavigator::Delete,
                                                      DbNavigator::Post, DbNavigator::Cancel, DbNavigator::Refresh});
    m_ui->cxGridLocalKfgNavigator->setInfoPanelVisible(true);
    m_ui->cxGridLocalKfgNavigator->setTarget(m_localKfgNavigation);

    // The models belong to the tables' connection: taken anew at each open.
    connect(ipAcc, &qv::DbTable::opened, this, [this, ipAcc] {
        m_ipAccColumns->setSourceModel(ipAcc->model());
        m_ipAccNavigation->attachView();
        // Column 0 fits its content but is at least 160 pixels wide: a content width of 120
        // becomes 160, a width of 200 stays 200.
        m_ui->cxGridIpAccLocal->resizeColumnToContents(0);
        m_ui->cxGridIpAccLocal->setColumnWidth(0, qMax(m_ui->cxGridIpAccLocal->columnWidth(0), 160));
        m_ipAccNavigation->first();
    });
    connect(localKfg, &qv::DbTable::opened, this, [this, localKfg] {
        m_localKfgColumns->setSourceModel(localKfg->model());
        // The lookup shares the local profile table's model, so the combo lists the profiles of
        // the current connection.
        m_lookupColumns->setSourceModel(localKfg->model());
        m_localKfgNavigation->attachView();
        m_ui->cxGridLocalKfg->resizeColumnsToContents();
        m_localKfgNavigation->first();
    });
}

void TMainForm::connectHandlers()
{
    qv::connectGuarded(m_ui->PCLdap, &QTabWidget::currentChanged, this, &TMainForm::PCLdapChange);
    qv::connectGuarded(m_ui->BtnUebernehmen, &QPushButton::clicked, this, &TMainForm::BtnUebernehmenClick);
    qv::connectGuarded(m_ui->BtnSchliessen, &QPushButton::clicked, this, &TMainForm::BtnSchliessenClick);
    qv::connectGuarded(m_ui->TBBeenden, &QToolButton::clicked, this, &TMainForm::TBBeendenClick);
    qv::connectGuarded(m_ui->TBInfo, &QToolButton::clicked, this, &TMainForm::TBInfoClick);
    qv::connectGuarded(m_ui->BitBtnCertFile, &QToolButton::clicked, this, &TMainForm::BitBtnCertFileClick);
    // The user's changes only, as the combo box's own change event.
    qv::connectGuarded(m_ui->DBCBCertStoreType, &QComboBox::activated, this, &TMainForm::DBCBCertStoreTypeChange);
    // Typing into the editable combo updates the file button too; text set from code fires neither
    // activated nor textEdited.
    qv::connectGuarded(m_ui->DBCBCertStoreType->lineEdit(), &QLineEdit::textEdited, this,
                       &TMainForm::DBCBCertStoreTypeChange);
    // textChanged also fires for text set from code, so loading another profile record into
    // DBEdiProfil reloads the mapping.
    qv::connectGuarded(m_ui->DBEdiProfil, &QLineEdit::textChanged, this, &TMainForm::DBEdiProfilChange);
    qv::connectGuarded(m_ui->ButIpToVerify, &QPushButton::clicked, this, &TMainForm::ButIpToVerifyClick);
    qv::connectGuarded(m_ui->ActDBCBLog, &QAction::triggered, this, &TMainForm::ActDBCBLogExecute);
    qv::connectGuarded(m_ui->DBCBLog, &QCheckBox::clicked, this, &TMainForm::DBCBLogClick);

    // Double clicks reach the pick handlers also where no item lies under the mouse.
    m_ui->ListBoxAttributes->viewport()->installEventFilter(this);
    m_ui->ListBoxDbFields->viewport()->installEventFilter(this);
    // The menus are children of the form; each opens the New and Delete actions of its list.
    PopupMenuListBoxSource = new QMenu(this);
    PopupMenuListBoxSource->setObjectName(QStringLiteral("PopupMenuListBoxSource"));
    PopupMenuListBoxSource->addActions({m_ui->LBSource_New, m_ui->LBSource_Delete});
    PopupMenuListBoxDestination = new QMenu(this);
    PopupMenuListBoxDestination->setObjectName(QStringLiteral("PopupMenuListBoxDestination"));
    PopupMenuListBoxDestination->addActions({m_ui->LBDestination_New, m_ui->LBDestination_Delete});
    // For an item view the requested position is in viewport coordinates, hence the mapping
    // through viewport().
    connect(m_ui->ListBoxSource, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        PopupMenuListBoxSource->popup(m_ui->ListBoxSource->viewport()->mapToGlobal(at));
    });
    connect(m_ui->ListBoxDestination, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        PopupMenuListBoxDestination->popup(m_ui->ListBoxDestination->viewport()->mapToGlobal(at));
    });
    qv::connectGuarded(m_ui->LBSource_New, &QAction::triggered, this, &TMainForm::LBSource_NewClick);
    qv::connectGuarded(m_ui->LBSource_Delete, &QAction::triggered, this, &TMainForm::LBSource_DeleteClick);
    qv::connectGuarded(m_ui->LBDestination_New, &QAction::triggered, this, &TMainForm::LBDestination_NewClick);
    qv::connectGuarded(m_ui->LBDestination_Delete, &QAction::triggered, this, &TMainForm::LBDestination_DeleteClick);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    // The filter only reacts and passes every event on to the base filter, so the list views still
    // handle the double click themselves.
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (watched == m_ui->ListBoxAttributes->viewport())
            qv::guarded([this] { ListBoxAttributesDblClick(); });
        else if (watched == m_ui->ListBoxDbFields->viewport())
            qv::guarded([this] { ListBoxDbFieldsDblClick(); });
    }
    return QWidget::eventFilter(watched, event);
}

void TMainForm::FormCreate()
{
    if (FLTelnet)
        return;
    // A callback is passed instead of values, so the telnet form reads the TCP widgets as they
    // stand when it needs them.
    FLTelnet = new TFLTelnet(this, [this] { return consoleSettings(); });
    FLTelnet->dockIntoClientPage();
}

ConsoleSettings TMainForm::consoleSettings() const
{
    // Values come from the widgets, not the posted record, so unposted edits in the TCP fields are
    // used.
    return {m_ui->DBEdiServerTn->text(), m_ui->DBEdiPortTn->text(), m_ui->DBCBEingabe->currentText(),
            m_ui->DBEdiSendForExit->text()};
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    // CanClose starts false; unless the query sets it, the close event is ignored and the window
    // stays open.
    bool CanClose = false;
    qv::guarded([&] { FormCloseQuery(CanClose); });
    if (!CanClose) {
        event->ignore();
        return;
    }
    // Tables are closed only once closing is decided, so a refused close keeps every table open.
    qv::guarded([this] { FormClose(); });
    event->accept();
}

// Esc presses "Schliessen", the window's cancel button, unless a control used the key.
// A multi-line text area keeps its Esc even though it lets the key pass: the telnet area
// has sent it to the console and a memo has nothing to cancel; ending the program there
// would drop the console session and every unposted change.
void TMainForm::keyPressEvent(QKeyEvent *event)
{
    // Esc with any modifier goes to the base handler like other keys.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (!qv::isMultiLineTextArea(focusWidget()))
            m_ui->BtnSchliessen->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// A row typed into a grid and not posted is as much a change as an edited profile: the
// question is asked for it too, and an open cell editor's text belongs to its row.
void TMainForm::FormCloseQuery(bool &CanClose)
{
    qv::DbTable *tables[] = {m_dm->TabLinkLdap, m_dm->TabLinkTcp, m_dm->TabLocalKfg, m_dm->TabIpAccLocal};
    // Open cell editors are committed first, so a half-typed cell puts its row into edit state
    // before isEditing is checked.
    m_ipAccNavigation->commitEditors();
    m_localKfgNavigation->commitEditors();
    if (std::any_of(std::begin(tables), std::end(tables), isEditing)) {
        const qv::MsgResult answer =
            qv::messageBox(QStringLiteral("Sollen ihre Änderungen gespeichert werden?"), QStringLiteral("Bestätigung"),
                           qv::MsgIcon::Question, qv::MsgButtons::YesNo);
        // On Yes a lost session is replaced before any post, as with the save button.
        if (answer == qv::MsgResult::Yes)
            m_dm->ReconnectWhenLost();
        // Every table still editing gets the same answer; tables not editing are left alone.
        for (qv::DbTable *table : tables) {
            if (!isEditing(table))
                continue;
            if (answer == qv::MsgResult::Yes)
                table->post();
            else
                table->cancel();
        }
    }
    if (FLTelnet) {
        FLTelnet->Tag = 1;
        FLTelnet->close();
    }
    // After the question the window may always close, whichever answer was given.
    CanClose = true;
}

void TMainForm::FormClose()
{
    // Only tables that are open are closed; the IP access table is not in this list.
    for (qv::DbTable *table : {m_dm->TabLdapTraffic, m_dm->TabLinkLdap, m_dm->TabLinkTcp, m_dm->TabLocalKfg})
        if (table->isOpen())
            table->close();
}

void TMainForm::PCLdapChange()
{
    QWidget *page = m_ui->PCLdap->currentWidget();
    // The mapping is reloaded only when the attribute page is shown and the profile table is open.
    if (page == m_ui->TSLdapAttribute && m_dm->TabLinkLdap->isOpen())
        reloadMapping();
    // Store types at index 0 or 1 keep the file button as it is; higher indexes show it. This
    // handler never hides it.
    if (page == m_ui->TSSslTls && certStoreTypeIndex() > 1)
        m_ui->BitBtnCertFile->setVisible(true);
    // Called on every page change, whichever page becomes current.
    trafficPageChanged();
}

void TMainForm::BtnUebernehmenClick()
{
    // Saving again after the message of a lost connection is the administrator's way
    // to try once more: a new session first, then the pending changes.
    m_dm->ReconnectWhenLost();
    // Only the two link tables are posted here; grid rows are posted through their own navigators.
    for (qv::DbTable *table : {m_dm->TabLinkLdap, m_dm->TabLinkTcp})
        if (isEditing(table))
            table->post();
}

void TMainForm::BtnSchliessenClick()
{
    close();
}

void TMainForm::TBBeendenClick()
{
    m_ui->BtnSchliessen->click();
}

void TMainForm::BitBtnCertFileClick()
{
    // The name goes in as the dialog's starting pattern and comes back as the chosen file; false
    // means the dialog was cancelled.
    QString fileName = QStringLiteral("*.pfx");
    if (!qv::fileDialog(qv::FileDialogMode::Open, QStringLiteral("Öffnen"), QString(),
                        QStringLiteral("PFX-Zertifikat (*.pfx);;Alle Dateien (*.*)"), fileName))
        return;
    qv::DbTable *profile = m_dm->TabLinkLdap;
    const QString path = QFileInfo(fileName).absoluteFilePath();
    // The engine would cut a longer path to the field's width, naming another file.
    const int width = qv::fieldTextLimit(profile, QLatin1String(kSSLCertStore));
    // With a field limit of 100 characters, a 120-character path shows the error and leaves the
    // field unchanged.
    if (path.size() > width) {
        qv::messageBox(QStringLiteral("Der Pfad \"%1\" ist länger als die %2 Zeichen, die das Feld 'SSLCertStore' "
                                      "aufnimmt. Bitte wählen Sie eine Datei mit kürzerem Pfad.")
                           .arg(path, QString::number(width)),
                       kCaptionError, qv::MsgIcon::Error);
        return;
    }
    // Edit is started only if needed, so changes already pending in the record are kept; the value
    // stays unposted until saved.
    if (!isEditing(profile))
        profile->edit();
    profile->setValue(QLatin1String(kSSLCertStore), path);
}

int TMainForm::certStoreTypeIndex() const
{
    // Exact, case-sensitive match: typed text that matches no item gives -1 and hides the file
    // button.
    return m_ui->DBCBCertStoreType->findText(m_ui->DBCBCertStoreType->currentText(),
                                             Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void TMainForm::DBCBCertStoreTypeChange()
{
    // Shown for indexes above 1, hidden for 0, 1 and -1.
    m_ui->BitBtnCertFile->setVisible(certStoreTypeIndex() > 1);
}

void TMainForm::TBInfoClick()
{
    if (DFInfo)
        return;
    DFInfo = new TDFInfo(this);
    DFInfo->exec();
}

// --- attribute mapping --------------------------------------------------------------

using Side = AttributeMapping::Side;

void TMainForm::reloadMapping()
{
    qv::DbTable *profile = m_dm->TabLinkLdap;
    // With the profile table closed the lists keep whatever they showed before.
    if (!profile->isOpen())
        return;
    // Both sides are parsed again from the current record's text fields, dropping any list state
    // not written back.
    m_mapping.reload(profile->asString(QLatin1String(kAttributes)), profile->asString(QLatin1String(kAssignedFields)));
}

void TMainForm::writeBackMapping()
{
    qv::DbTable *profile = m_dm->TabLinkLdap;
    // Both fields are written into one pending change of the profile record; it is posted by the
    // save button or by the close query.
    if (!isEditing(profile))
        profile->edit();
    profile->setValue(QLatin1String(kAttributes), m_mapping.storedText(Side::Attributes));
    profile->setValue(QLatin1String(kAssignedFields), m_mapping.storedText(Side::AssignedFields));
}

void TMainForm::DBEdiProfilChange()
{
    reloadMapping();
}

void TMainForm::pickInto(const QListWidget *pickList, Side side)
{
    // All lines of the pick list are passed with the selected row, or -1 when none is selected, as
    // a double click on empty space gives.
    m_mapping.pick(side, listLines(pickList), selectedRow(pickList));
    writeBackMapping();
}

void TMainForm::newEntry(Side side, const QString &prompt)
{
    QString entry;
    // A cancelled input dialog or an entry that addEntry rejects leaves the record untouched.
    if (!qv::inputQuery(QStringLiteral("Neuer Eintrag"), prompt, entry) || !m_mapping.addEntry(side, entry))
        return;
    writeBackMapping();
}

void TMainForm::deleteEntry(Side side, const QAbstractItemView *list)
{
    // -1 is passed when no line is selected, yet the record is still written back.
    m_mapping.deleteEntry(side, selectedRow(list));
    writeBackMapping();
}

void TMainForm::ListBoxAttributesDblClick()
{
    // A double click in the attribute pick list adds to the attributes side, the source list.
    pickInto(m_ui->ListBoxAttributes, Side::Attributes);
}

void TMainForm::ListBoxDbFieldsDblClick()
{
    // A double click in the database field pick list adds to the assigned fields side, the
    // destination list.
    pickInto(m_ui->ListBoxDbFields, Side::AssignedFields);
}

void TMainForm::LBSource_NewClick()
{
    newEntry(Side::Attributes, QStringLiteral("Attribut:"));
}

void TMainForm::LBDestination_NewClick()
{
    newEntry(Side::AssignedFields, QStringLiteral("Datenbankfeld:"));
}

void TMainForm::LBSource_DeleteClick()
{
    // Deletes the selected line of the source list from the attributes side.
    deleteEntry(Side::Attributes, m_ui->ListBoxSource);
}

void TMainForm::LBDestination_DeleteClick()
{
    // Deletes the selected line of the destination list from the assigned fields side.
    deleteEntry(Side::AssignedFields, m_ui->ListBoxDestination);
}

void TMainForm::DBCBLogClick() {}
