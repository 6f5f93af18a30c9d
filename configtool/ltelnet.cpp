/*
 * Tool window for a telnet console session. Connecting reads host, port and line end from the
 * settings callback, starts the connection and waits in a local event loop for up to ten seconds.
 * TelnetClient signals fill the status panel and the text area, and both connecting and
 * disconnecting schedule one deferred update of the actions. Keys typed into the text area go to
 * the console as they are typed, and SendDataOptional sends the comma-separated exit text. The
 * window is either a page of the owner's "PCClient" tab widget or a floating tool window; closing
 * it with Tag 0 docks it instead.
 */
#include "ltelnet.h"

#include "ui_ltelnet.h"

#include "reporting.h"
#include "telnetclient.h"
#include "numbertext.h"
#include "textlists.h"
#include "typingcontrols.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>

// Cleared in the destructor and on an accepted close, each time only when it points at this
// window.
TFLTelnet *FLTelnet = nullptr;

namespace {

// How long ActVerbindenExecute waits for a successful connect, in milliseconds.
constexpr int kConnectWaitMs = 10000;
// Once the text area holds more lines than this, the next own line clears it first; received text
// never clears it.
constexpr int kMaxOwnLines = 500;

// The console ends its lines with CR LF and some texts hold lone CRs; the text area
// wants one line break for each line end.
QString displayText(const QString &received)
{
    QString text = received;
    // For example "a\r\nb\rc" becomes "a\nbc": a lone CR is dropped, not turned into a line break.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.remove(QLatin1Char('\r'));
    return text;
}
} // namespace

QString lineEndOf(const QString &name)
{
    // Names must match exactly; any other name, the empty one included, gives the empty text, and
    // ActVerbindenExecute then keeps its previous line end.
    if (name == QLatin1String("CR/LF"))
        return QStringLiteral("\r\n");
    if (name == QLatin1String("CR"))
        return QStringLiteral("\r");
    if (name == QLatin1String("LF"))
        return QStringLiteral("\n");
    return QString();
}

int consolePortOf(const QString &text)
{
    const int port = qv::text::strToInt(text);
    // Only 1 to 65535 pass; 0 or 70000 raise the not-an-integer error.
    if (port < 1 || port > 65535)
        throw qv::Exception(qv::text::notAnIntegerText(text));
    return port;
}

TFLTelnet::TFLTelnet(QWidget *Owner, ConsoleSettingsSource Settings)
    : QWidget(Owner, Qt::Tool), m_ui(std::make_unique<Ui::TFLTelnet>()), m_owner(Owner), m_settings(std::move(Settings))
{
    m_ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    m_ui->SMemoInOut->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The filter lets eventFilter forward each typed key to the console.
    m_ui->SMemoInOut->installEventFilter(this);
    m_ui->Button1->setDefaultAction(m_ui->ActVerbinden);
    m_ui->ButTrennen->setDefaultAction(m_ui->ActExit);
    m_ui->Button2->setDefaultAction(m_ui->ActTrennen);
    for (QToolButton *button : {m_ui->Button1, m_ui->ButTrennen, m_ui->Button2}) {
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    m_ui->TBAusklappen->setIcon(style()->standardIcon(QStyle::SP_TitleBarNormalButton));
    m_ui->TBClearMemo->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));

    // Two status panels: the first has a fixed 150 pixels and is not written here; the second
    // stretches and holds every status text.
    for (int i = 0; i < 2; ++i) {
        m_statusPanels[i] = new QLabel(this);
        m_statusPanels[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    }
    m_statusPanels[0]->setFixedWidth(150);
    m_statusPanels[1]->setMinimumWidth(50);
    m_ui->StatusBar->addWidget(m_statusPanels[0]);
    m_ui->StatusBar->addWidget(m_statusPanels[1], 1);

    TimWartenAufAntwort = new QTimer(this);
    TimWartenAufAntwort->setObjectName(QStringLiteral("TimWartenAufAntwort"));
    // A five-second timer whose timeout only stops it again.
    TimWartenAufAntwort->setInterval(5000);
    connect(TimWartenAufAntwort, &QTimer::timeout, this, &TFLTelnet::TimWartenAufAntwortTimer);

    connect(m_ui->ActVerbinden, &QAction::triggered, this, &TFLTelnet::ActVerbindenExecute);
    connect(m_ui->ActTrennen, &QAction::triggered, this, &TFLTelnet::ActTrennenExecute);
    connect(m_ui->ActExit, &QAction::triggered, this, &TFLTelnet::ActExitExecute);
    connect(m_ui->TBClearMemo, &QAction::triggered, this, &TFLTelnet::TBClearMemoClick);
    connect(m_ui->TBAusklappen, &QAction::triggered, this, &TFLTelnet::TBAusklappenClick);

    FormCreate();
}

TFLTelnet::~TFLTelnet()
{
    if (FLTelnet == this)
        FLTelnet = nullptr;
}

void TFLTelnet::FormCreate()
{
    ipwTelnet = new qv::TelnetClient(this);
    connect(ipwTelnet, &qv::TelnetClient::command, this, &TFLTelnet::_ipwTelnetCommand);
    connect(ipwTelnet, &qv::TelnetClient::connected, this, &TFLTelnet::_ipwTelnetConnected);
    connect(ipwTelnet, &qv::TelnetClient::dataIn, this, &TFLTelnet::_ipwTelnetDataIn);
    connect(ipwTelnet, &qv::TelnetClient::disconnected, this, &TFLTelnet::_ipwTelnetDisconnected);
    connect(ipwTelnet, &qv::TelnetClient::doOption, this, &TFLTelnet::_ipwTelnetDo);
    connect(ipwTelnet, &qv::TelnetClient::dontOption, this, &TFLTelnet::_ipwTelnetDont);
    connect(ipwTelnet, &qv::TelnetClient::error, this, &TFLTelnet::_ipwTelnetError);
    connect(ipwTelnet, &qv::TelnetClient::subOption, this, &TFLTelnet::_ipwTelnetSubOption);
    connect(ipwTelnet, &qv::TelnetClient::willOption, this, &TFLTelnet::_ipwTelnetWill);
    connect(ipwTelnet, &qv::TelnetClient::wontOption, this, &TFLTelnet::_ipwTelnetWont);
    // The actions follow the connection at the next idle moment.
    connect(ipwTelnet, &qv::TelnetClient::connected, this, &TFLTelnet::updateActionsWhenIdle);
    connect(ipwTelnet, &qv::TelnetClient::disconnected, this, &TFLTelnet::updateActionsWhenIdle);
    // The actions are set once before any connection exists.
    ActVerbindenUpdate();
    ActTrennenUpdate();
}

QString TFLTelnet::statusText() const
{
    return m_statusPanels[1]->text();
}

void TFLTelnet::setStatus(const QString &text)
{
    m_statusPanels[1]->setText(text);
}

ConsoleSettings TFLTelnet::settings() const
{
    // Without a callback, default settings are used.
    return m_settings ? m_settings() : ConsoleSettings();
}

QTabWidget *TFLTelnet::dockSite() const
{
    // The dock site is looked up by object name among the owner's children; null when there is no
    // owner or no such tab widget.
    return m_owner ? m_owner->findChild<QTabWidget *>(QStringLiteral("PCClient")) : nullptr;
}

void TFLTelnet::updateActionsWhenIdle()
{
    // Several connection signals in one turn of the event loop cause a single deferred update.
    if (m_updatePending)
        return;
    m_updatePending = true;
    QTimer::singleShot(0, this, [this] {
        m_updatePending = false;
        ActVerbindenUpdate();
        ActTrennenUpdate();
    });
}

void TFLTelnet::ActVerbindenUpdate()
{
    // Exit and disconnect are enabled only while connected.
    const bool connected = ipwTelnet->isConnected();
    m_ui->ActExit->setEnabled(connected);
    m_ui->ActTrennen->setEnabled(connected);
}

void TFLTelnet::ActTrennenUpdate()
{
    // Connect is enabled only while not connected.
    m_ui->ActVerbinden->setEnabled(!ipwTelnet->isConnected());
}

void TFLTelnet::ActVerbindenExecute()
{
    TimWartenAufAntwort->stop();
    m_ui->SMemoInOut->clear();

    const ConsoleSettings console = settings();
    const QString lineEnd = lineEndOf(console.lineEnd);
    // An unknown line end name keeps the previous strSendForEnter.
    if (!lineEnd.isEmpty())
        strSendForEnter = lineEnd;
    const QString &host = console.host;
    const QString &port = console.port;
    // A missing host or port is only reported, and the attempt goes on; an empty port then fails
    // in consolePortOf.
    if (host.isEmpty()) {
        QApplication::beep();
        WriteStringToMemoInOut(QStringLiteral("Fehler: Host nicht deklariert"));
    }
    if (port.isEmpty()) {
        QApplication::beep();
        WriteStringToMemoInOut(QStringLiteral("Fehler: Port nicht deklariert"));
    }

    // The nested event loop below can close the window, which then deletes itself; the guard tells
    // whether it still exists.
    const QPointer<TFLTelnet> alive(this);
    try {
        // Any existing connection is dropped before the new target is set.
        ipwTelnet->setConnected(false);
        ipwTelnet->setRemoteHost(host);
        ipwTelnet->setRemotePort(consolePortOf(port));
        WriteStringToMemoInOut(QStringLiteral("Verbindungsaufbau ") + ipwTelnet->remoteHost() + QStringLiteral("... "));
        WriteStringToMemoInOut(QStringLiteral("Requested ") + ipwTelnet->remoteHost());
        ipwTelnet->setConnected(true);

        // The window and the main window stay usable while the connection is made.
        if (!ipwTelnet->isConnected()) {
            QEventLoop wait;
            QTimer deadline;
            deadline.setSingleShot(true);
            connect(&deadline, &QTimer::timeout, &wait, &QEventLoop::quit);
            // Only a successful status ends the wait early; after a failed connect the loop waits
            // until the deadline.
            connect(ipwTelnet, &qv::TelnetClient::connected, &wait, [&wait](int statusCode) {
                if (statusCode == 0)
                    wait.quit();
            });
            deadline.start(kConnectWaitMs);
            // The loop handles all events, so this window's own slots and the main window keep
            // running during the wait.
            wait.exec();
        }
        // A deleted window returns without touching its members.
        if (!alive)
            return;
        if (!ipwTelnet->isConnected())
            WriteStringToMemoInOut(QStringLiteral("Verbindung timed out"));
    } catch (const qv::TelnetError &error) {
        if (alive)
            WriteStringToMemoInOut(QStringLiteral("EXCEPTION: ") + error.message());
    } catch (const qv::Exception &error) {
        // Other errors, such as an invalid port, are shown in a message box.
        qv::showException(error);
    }
}

void TFLTelnet::ActTrennenExecute()
{
    TimWartenAufAntwort->stop();
    ipwTelnet->disconnectFromHost();
    updateActionsWhenIdle();
}

void TFLTelnet::ActExitExecute()
{
    // The exit text is sent only over a live connection.
    if (ipwTelnet->isConnected())
        SendDataOptional(settings().exitText);
}

// The console acts on the last character of each piece it receives. So a text token
// goes out led by the line end, in two pieces: the token's own last character then
// ends what the console reads, even when the network joins the two pieces.
int TFLTelnet::SendDataOptional(const QString &aString)
{
    // Tokens are split at commas, so a comma cannot be part of a text token. With "quit,0x1B" and
    // the line end CR LF, "quit" goes out as CR LF then "quit", and "0x1B" goes out as one byte.
    const QStringList tokens = aString.split(QLatin1Char(','));
    try {
        for (const QString &token : tokens) {
            // "0x" anywhere in the token makes it a number, and only its low byte is sent.
            if (token.contains(QLatin1String("0x"))) {
                const int value = qv::text::strToInt(token);
                ipwTelnet->sendBytes(QByteArray(1, char(value & 0xFF)));
            } else if (token == strSendForEnter) {
                ipwTelnet->setDataToSend(token);
            } else {
                if (!strSendForEnter.isEmpty())
                    ipwTelnet->setDataToSend(strSendForEnter);
                ipwTelnet->setDataToSend(token);
            }
        }
    } catch (const qv::Exception &error) {
        // The first failing token stops the rest; the error goes to the status panel and the text
        // area. The result is always 0.
        setStatus(error.message());
        WriteStringToMemoInOut(QStringLiteral("Exception: ") + error.message());
    }
    return 0;
}

// An own line is a line of its own, ended by a line break, so that received text
// starts on the next line.
void TFLTelnet::WriteStringToMemoInOut(const QString &Zeichenkette)
{
    QPlainTextEdit *memo = m_ui->SMemoInOut;
    // The count is checked before the line is written, so the line may start an empty area.
    if (memoLineCount() > kMaxOwnLines)
        memo->clear();
    QTextCursor cursor(memo->document());
    cursor.movePosition(QTextCursor::End);
    QString text = Zeichenkette + QLatin1Char('\n');
    // If received text ended without a break, for example a prompt, the own line starts on a new
    // line.
    if (!cursor.atBlockStart())
        text.prepend(QLatin1Char('\n'));
    cursor.insertText(text);
}

int TFLTelnet::memoLineCount() const
{
    const QTextDocument *document = m_ui->SMemoInOut->document();
    const int blocks = document->blockCount();
    // The empty block after a final line break is no line.
    return document->lastBlock().text().isEmpty() ? blocks - 1 : blocks;
}

void TFLTelnet::_ipwTelnetDataIn(const QString &Text)
{
    // Moves the area's own cursor to the end, so insertPlainText appends even after the user
    // clicked elsewhere in the text.
    QTextCursor cursor = m_ui->SMemoInOut->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_ui->SMemoInOut->setTextCursor(cursor);
    m_ui->SMemoInOut->insertPlainText(displayText(Text));
    // A hidden text area (docked behind another page) cannot take the focus. Nor does it
    // take the focus from another control that takes typed text: the administrator's next
    // key would go to the console as a command.
    if (m_ui->SMemoInOut->isVisible() && !typingElsewhere())
        m_ui->SMemoInOut->setFocus();
    // The last piece is kept as received, before the line ends are converted.
    strDataIn = Text;
}

bool TFLTelnet::typingElsewhere() const
{
    const QWidget *focus = QApplication::focusWidget();
    return focus != m_ui->SMemoInOut && qv::takesTypedText(focus);
}

bool TFLTelnet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->SMemoInOut && event->type() == QEvent::KeyPress) {
        // Keys without text, such as arrows or Shift, send nothing; Enter gives "\r", which is
        // followed by "\n".
        const QString key = static_cast<QKeyEvent *>(event)->text();
        if (!key.isEmpty())
            SMemoInOutKeyPress(key);
    }
    return QWidget::eventFilter(watched, event); // the key also goes into the text area
}

void TFLTelnet::SMemoInOutKeyPress(const QString &key)
{
    try {
        ipwTelnet->setDataToSend(key);
        if (key == QLatin1String("\r"))
            ipwTelnet->setDataToSend(QStringLiteral("\n"));
    } catch (const qv::Exception &error) {
        qv::showException(error);
    }
}

void TFLTelnet::TBClearMemoClick()
{
    m_ui->SMemoInOut->clear();
}

bool TFLTelnet::isDocked() const
{
    // Docked means the window has become a tab page and is no longer a window of its own.
    return !isWindow();
}

QRect floatingPlacement(const QRect &ownerFrame, const QSize &frameSize, const QRect &available,
                        const QRect &lastFloating)
{
    // The placement is tried in order: the last floating position if it fits wholly, then right of
    // the owner, then left of it, then over it. For example, with a screen 1920 wide, an owner
    // from x 100 to 1500 and a frame 600 wide, right (1501) and left (-500) do not fit, so x
    // becomes 140.
    if (lastFloating.isValid() && available.contains(QRect(lastFloating.topLeft(), frameSize)))
        return QRect(lastFloating.topLeft(), frameSize);
    // The owner's top, moved up so that the frame's bottom stays on the screen; with a frame
    // taller than the screen, the screen's top.
    const int top =
        qBound(available.top(), ownerFrame.top(), qMax(available.top(), available.bottom() - frameSize.height() + 1));
    const QRect right(QPoint(ownerFrame.right() + 1, top), frameSize);
    if (available.contains(right))
        return right;
    const QRect left(QPoint(ownerFrame.left() - frameSize.width(), top), frameSize);
    if (available.contains(left))
        return left;
    // No room beside it: over the owner, a little in, and wholly on the screen as far as
    // the screen is large enough; the title bar stays inside in any case.
    QPoint at = ownerFrame.topLeft() + QPoint(40, 40);
    // qMax is applied last, so with a frame larger than the screen the left and top edges stay on
    // the screen.
    at.setX(qMax(available.left(), qMin(at.x(), available.right() - frameSize.width() + 1)));
    at.setY(qMax(available.top(), qMin(at.y(), available.bottom() - frameSize.height() + 1)));
    return QRect(at, frameSize);
}

void TFLTelnet::dockIntoClientPage()
{
    QTabWidget *site = dockSite();
    // No dock site, or already a page of it, changes nothing.
    if (!site || site->indexOf(this) >= 0)
        return;
    // The floating position is remembered only for a visible window, so that floating again can
    // return there.
    if (isWindow() && isVisible())
        m_lastFloating = frameGeometry();
    // addTab makes the window a page of the tab widget; show is needed because the change of
    // parent hides it.
    site->addTab(this, windowTitle());
    show();
}

void TFLTelnet::TBAusklappenClick()
{
    if (!isDocked()) {
        dockIntoClientPage();
        return;
    }
    if (QTabWidget *site = dockSite()) {
        const int page = site->indexOf(this);
        if (page >= 0)
            site->removeTab(page);
    }
    // The page's size is taken before the change of parent and kept as the floating window's
    // content size.
    const QSize size = this->size();
    // With Qt::Tool the window becomes a floating tool window again, hidden until the show below.
    setParent(m_owner, Qt::Tool);
    resize(size);
    // As a page the window stood at the page's corner; as a window of its own that
    // corner would be the screen's, its title bar above the screen. Its frame is not
    // known before it is shown: the owner's frame tells how much the title bar and
    // border add.
    QWidget *owner = m_owner ? m_owner->window() : nullptr;
    const QScreen *screen = owner ? owner->screen() : this->screen();
    if (owner && screen) {
        // The owner's frame minus its client size gives what the decoration adds: 1024x768 against
        // 1000x738 adds 24x30.
        const QSize frame = size + (owner->frameGeometry().size() - owner->size());
        move(floatingPlacement(owner->frameGeometry(), frame, screen->availableGeometry(), m_lastFloating).topLeft());
    }
    show();
}

void TFLTelnet::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A double click that no child handles switches between docked and floating.
    TBAusklappenClick();
    event->accept();
}

void TFLTelnet::closeEvent(QCloseEvent *event)
{
    // With Tag 0, closing docks the window instead; any other value closes it, and it then deletes
    // itself.
    if (Tag == 0) {
        event->ignore();
        dockIntoClientPage();
        return;
    }
    event->accept();
    if (FLTelnet == this)
        FLTelnet = nullptr;
}

void TFLTelnet::TimWartenAufAntwortTimer()
{
    // The timeout only stops the timer.
    TimWartenAufAntwort->stop();
}

int TFLTelnet::LoginTelnet()
{
    // Always 0.
    return 0;
}

QString TFLTelnet::ReplaceUmlaute(const QString &text)
{
    // Each listed character becomes its two-letter spelling; a text without any of them comes back
    // unchanged.
    static const std::pair<QChar, const char *> spelled[] = {
        {QChar(0xE4), "ae"}, {QChar(0xF6), "oe"}, {QChar(0xFC), "ue"}, {QChar(0xC4), "Ae"},
        {QChar(0xD6), "Oe"}, {QChar(0xDC), "Ue"}, {QChar(0xDF), "ss"}};
    QString result = text;
    for (const auto &[letter, replacement] : spelled)
        result.replace(letter, QLatin1String(replacement));
    return result;
}

bool TFLTelnet::CheckForUmlaute(const QString &text)
{
    // True when the text holds at least one of the listed characters.
    return ReplaceUmlaute(text) != text;
}

void TFLTelnet::_ipwTelnetCommand(int CommandCode)
{
    setStatus(QStringLiteral("SERVER: COMMAND %1").arg(CommandCode));
}

void TFLTelnet::_ipwTelnetConnected(int StatusCode, const QString &Description)
{
    // The status shows the host and then the port.
    if (StatusCode == 0)
        setStatus(QStringLiteral("Connected to: %1: %2").arg(ipwTelnet->remoteHost()).arg(ipwTelnet->remotePort()));
    else
        setStatus(QStringLiteral("Connection failed: ") + Description);
}

void TFLTelnet::_ipwTelnetDisconnected(int, const QString &Description)
{
    setStatus(QStringLiteral("Disconnected: ") + Description);
}

void TFLTelnet::_ipwTelnetDo(int OptionCode)
{
    setStatus(QStringLiteral("SERVER: DO OPTION %1").arg(OptionCode));
    // Every DO request is answered with WONT, and the status at once shows the reply instead of
    // the request.
    ipwTelnet->setWontOption(OptionCode);
    setStatus(QStringLiteral("CLIENT: WONT OPTION %1").arg(OptionCode));
}

void TFLTelnet::_ipwTelnetDont(int OptionCode)
{
    setStatus(QStringLiteral("SERVER: DON'T OPTION %1").arg(OptionCode));
}

void TFLTelnet::_ipwTelnetError(int ErrorCode, const QString &Description)
{
    setStatus(QStringLiteral("SERVER: ERROR %1 %2").arg(ErrorCode).arg(Description));
}

void TFLTelnet::_ipwTelnetSubOption(const QByteArray &SubOption)
{
    // The sub-option bytes are shown as Latin-1 text.
    setStatus(QStringLiteral("SERVER: SUBOPTION ") + QString::fromLatin1(SubOption));
}

void TFLTelnet::_ipwTelnetWill(int OptionCode)
{
    setStatus(QStringLiteral("SERVER: WILL OPTION %1").arg(OptionCode));
}

void TFLTelnet::_ipwTelnetWont(int OptionCode)
{
    setStatus(QStringLiteral("SERVER: WON'T OPTION %1").arg(OptionCode));
}
