#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QTabWidget;
class QTimer;

namespace qv {
class TelnetClient;
}
namespace Ui {
class TFLTelnet;
}

// The console settings as the main window's controls show them, unposted edits
// included: the texts of ServerTn, PortTn, SendForEnter and SendForExit.
struct ConsoleSettings
{
    QString host;
    QString port;
    QString lineEnd;
    QString exitText;
};
// Asked at each connect and each exit, so that the settings are those of that moment.
using ConsoleSettingsSource = std::function<ConsoleSettings()>;

// VundKfg's telnet window on VundSrv's console port: docked as a page of the main
// window's PCClient or floating as a tool window. Host, port, line end and exit text
// come from the owner's console settings as they stand, unposted edits included.
class TFLTelnet : public QWidget
{
    Q_OBJECT
public:
    TFLTelnet(QWidget *Owner, ConsoleSettingsSource Settings);
    ~TFLTelnet() override;

    // Set by the main window when the program ends: a close then really closes.
    int Tag = 0;

    qv::TelnetClient *ipwTelnet = nullptr;
    QString strSendForEnter;
    QString strDataIn; // the last received piece
    QTimer *TimWartenAufAntwort;

    QString statusText() const;
    // Lines in the text area, as the 500-line rule counts them.
    int memoLineCount() const;
    bool isDocked() const;
    // Docks into the owner's PCClient as its last page.
    void dockIntoClientPage();

    void FormCreate();
    void ActVerbindenExecute();
    void ActVerbindenUpdate();
    void ActTrennenUpdate();
    void ActTrennenExecute();
    void ActExitExecute();
    int SendDataOptional(const QString &aString);
    void WriteStringToMemoInOut(const QString &Zeichenkette);
    void TBClearMemoClick();
    void TBAusklappenClick();
    void TimWartenAufAntwortTimer();
    int LoginTelnet();
    static QString ReplaceUmlaute(const QString &text);
    static bool CheckForUmlaute(const QString &text);

    void _ipwTelnetCommand(int CommandCode);
    void _ipwTelnetConnected(int StatusCode, const QString &Description);
    void _ipwTelnetDataIn(const QString &Text);
    void _ipwTelnetDisconnected(int StatusCode, const QString &Description);
    void _ipwTelnetDo(int OptionCode);
    void _ipwTelnetDont(int OptionCode);
    void _ipwTelnetError(int ErrorCode, const QString &Description);
    void _ipwTelnetSubOption(const QByteArray &SubOption);
    void _ipwTelnetWill(int OptionCode);
    void _ipwTelnetWont(int OptionCode);

protected:
    void closeEvent(QCloseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void SMemoInOutKeyPress(const QString &key);
    void setStatus(const QString &text);
    ConsoleSettings settings() const;
    QTabWidget *dockSite() const;
    void updateActionsWhenIdle();
    // The keyboard focus is in another control of the program that takes typed text.
    bool typingElsewhere() const;

    std::unique_ptr<Ui::TFLTelnet> m_ui;
    QWidget *m_owner;
    ConsoleSettingsSource m_settings;
    QLabel *m_statusPanels[2];
    bool m_updatePending = false;
    QRect m_lastFloating; // the frame where the window last floated
};

extern TFLTelnet *FLTelnet;

// Telnet's line-end names as the console settings store them: "CR/LF", "CR", "LF";
// an unknown name gives an empty text.
QString lineEndOf(const QString &name);

// The port text of the console settings as a TCP port: a number outside 1-65535 raises
// the same conversion error as letters instead of reaching another port.
int consolePortOf(const QString &text);

// Where the floating telnet window's frame goes, wholly inside `available` (the screen's
// area that no panel covers), so that its title bar can be reached: where it last
// floated when that place still lies on the screen, else beside the owner's frame
// (right, then left), else over the owner, pushed onto the screen.
QRect floatingPlacement(const QRect &ownerFrame, const QSize &frameSize, const QRect &available,
                        const QRect &lastFloating = QRect());
