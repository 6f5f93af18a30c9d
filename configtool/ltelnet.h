#pragma once

#include <QString>
#include <QWidget>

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

// VundKfg's telnet window on VundSrv's console port: docked as a page of the main
// window's PCClient or floating as a tool window. It takes host, port, line end and exit
// text from the main window's console settings controls (DBEdiServerTn, DBEdiPortTn,
// DBCBEingabe, DBEdiSendForExit) as they stand, unposted edits included.
class TFLTelnet : public QWidget
{
    Q_OBJECT
public:
    explicit TFLTelnet(QWidget *Owner);
    ~TFLTelnet() override;

    // Set by the main window when the program ends: a close then really closes.
    int Tag = 0;

    qv::TelnetClient *ipwTelnet = nullptr;
    QString strSendForEnter;
    QString strDataIn; // the last received piece
    QTimer *TimWartenAufAntwort;

    Ui::TFLTelnet *ui() const { return m_ui.get(); }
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
    QString ownerText(const char *controlName) const;
    QTabWidget *dockSite() const;
    void updateActionsWhenIdle();
    // The keyboard focus is in another control of the program that takes typed text.
    bool typingElsewhere() const;

    std::unique_ptr<Ui::TFLTelnet> m_ui;
    QWidget *m_owner;
    QLabel *m_statusPanels[2];
    bool m_updatePending = false;
};

extern TFLTelnet *FLTelnet;

// Telnet's line-end names as the console settings store them: "CR/LF", "CR", "LF";
// an unknown name gives an empty text.
QString lineEndOf(const QString &name);

// The port text of the console settings as a TCP port: a number outside 1-65535 raises
// the same conversion error as letters instead of reaching another port.
int consolePortOf(const QString &text);
