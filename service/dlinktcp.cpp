#include "dlinktcp.h"

#include "AllgProz.h"
#include "historylog.h"
#include "ddbi.h"
#include "dlinkldap.h"
#include "tablelayouts.h"
#include "tracetext.h"

#include "tcpdaemon.h"
#include "datetimetext.h"
#include "textlists.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <limits>

TDMLinkTcp *DMLinkTcp = nullptr;

namespace {

void history(const QString &text)
{
    historylog::write(text);
}

// Equal length and equal letters, ASCII letter case ignored: an exact address match.
bool sameAddress(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const char16_t x = a[i].unicode(), y = b[i].unicode();
        const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (lower(x) != lower(y))
            return false;
    }
    return true;
}

// "hh:mm:ss:zzz" as qv::text::traceTimeText writes it, without its format parser:
// it leads every trace line.
void appendTimeStamp(QByteArray &out, const QTime &time)
{
    const auto two = [&out](int v) {
        out += char('0' + v / 10);
        out += char('0' + v % 10);
    };
    two(time.hour());
    out += ':';
    two(time.minute());
    out += ':';
    two(time.second());
    out += ':';
    const int ms = time.msec();
    out += char('0' + ms / 100);
    two(ms % 100);
}

// The time of day now. The system's conversion to local time looks at the time zone
// file on every call; the offset from UTC is taken anew once a second instead.
QTime traceTimeNow()
{
    static qint64 offsetSecond = std::numeric_limits<qint64>::min();
    static qint64 offsetMs = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now / 1000 != offsetSecond) {
        offsetSecond = now / 1000;
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc()) * 1000;
    }
    constexpr qint64 day = 24 * 3600 * 1000;
    return QTime::fromMSecsSinceStartOfDay(int(((now + offsetMs) % day + day) % day));
}
}

TDMLinkTcp::TDMLinkTcp(QObject *Owner) : QObject(Owner)
{
    DataModuleCreate(this);
}

TDMLinkTcp::~TDMLinkTcp()
{
    DataModuleDestroy(this);
}

void TDMLinkTcp::DataModuleCreate(QObject *)
{
    ipwIPDTcp = new qv::net::TcpDaemon(this);
    // The collected lines go out when the service has nothing else to do, after the
    // answers queued for LDAP clients; while it stays busy, after a short while at the
    // latest, so that the lines of several events go in one piece.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TDMLinkTcp::flushTraceLines);
    m_traceFlush = new QTimer(this);
    m_traceFlush->setSingleShot(true);
    m_traceFlush->setTimerType(Qt::PreciseTimer);
    m_traceFlush->setInterval(TraceFlushDelayMs);
    connect(m_traceFlush, &QTimer::timeout, this, &TDMLinkTcp::flushTraceLines);
    ipwIPDTcp->setDefaultEol("\r\n");
    using qv::net::TcpDaemon;
    TcpDaemon *d = ipwIPDTcp;
    d->setHandler(this);
    d->connectHandler(&TcpDaemon::connected, "OnConnected", this,
                      [this, d](int id, const QString &description) { _ipwIPDTcpConnected(d, id, description); });
    d->connectHandler(&TcpDaemon::dataIn, "OnDataIn", this,
                      [this, d](int id, const QByteArray &data) { _ipwIPDTcpDataIn(d, id, data); });
    d->connectHandler(&TcpDaemon::disconnected, "OnDisconnected", this,
                      [this, d](int id, int status, const QString &description) {
                          _ipwIPDTcpDisconnected(d, id, status, description);
                      });
    d->connectHandler(&TcpDaemon::readyToSend, "OnReadyToSend", this,
                      [this, d](int id) { _ipwIPDTcpReadyToSend(d, id); });
    // The daemon reports a shortage of descriptors once for each episode.
    d->connectHandler(&TcpDaemon::error, "OnError", this, [](int id, int code, const QString &description) {
        if (id == 0 && (code == EMFILE || code == ENFILE))
            history(QStringLiteral("TCP-Server: ") + description);
    });
    // An administrator's console may stay open and quiet for hours, and its keys are
    // no messages: it keeps only the limits of a client that stopped reading.
    qv::net::DaemonTimeLimits limits = TcpDaemon::standardTimeLimits();
    limits.idleMs = 0;
    limits.messageMs = 0;
    d->setTimeLimits(limits);
}

// A request whose handler failed is admitted, as the listener's own answer stands then.
qv::net::ConnectionAdmission TDMLinkTcp::connectionRequest(const QString &address, int port)
{
    qv::net::ConnectionAdmission admission;
    ipwIPDTcp->runHandler(0, "OnConnectionRequest",
                          [&] { admission.accept = _ipwIPDTcpConnectionRequest(ipwIPDTcp, address, port); });
    return admission;
}

void TDMLinkTcp::DataModuleDestroy(QObject *)
{
    slIpToReceive.clear();
    m_clients.clear();
    m_traceBatch.clear();
    m_traceBatchLines = 0;
    delete ipwIPDTcp;
    ipwIPDTcp = nullptr;
}

// ---------------------------------------------------------------- listener start and stop

void TDMLinkTcp::StartServerTcp()
{
    if (ipwIPDTcp->isListening()) {
        history(QStringLiteral("TCP-Server: Restart ..."));
        ipwIPDTcp->setListening(false);
    } else {
        history(QStringLiteral("TCP-Server: Start ..."));
    }
    try {
        history(QStringLiteral("TCP-Server: Lese Konfiguration ..."));
        if (!DMDbi || !DMDbi->IsConnected() || !DMDbi->Database->tableExists(QString::fromLatin1(configdb::kMLinkTcp)))
            return;
        DMDbi->TabLinkTcp->open();
        DMDbi->TabLinkTcp->first();
        const int port = TDMDbi::IntegerField(*DMDbi->TabLinkTcp, QLatin1String(configdb::field::kPort));
        slIpToReceive =
            qv::text::memoLines(DMDbi->TabLinkTcp->asString(QLatin1String(configdb::field::kAccIpToReceive)));
        DMDbi->TabLinkTcp->close();
        ipwIPDTcp->setLocalPort(port);
        ipwIPDTcp->setListening(true);
        history(QStringLiteral("TCP-Server: Gestartet auf Port: %1").arg(ipwIPDTcp->localPort()));
    } catch (const std::exception &e) {
        if (DMDbi && DMDbi->TabLinkTcp->isOpen())
            DMDbi->TabLinkTcp->close();
        history(QString::fromUtf8(e.what()));
    }
}

void TDMLinkTcp::StopServerTcp()
{
    // What was refused since the last lines is not lost with the service.
    const QStringList addresses = m_refusedSinceHistory.keys();
    for (const QString &address : addresses)
        writeRefusedCount(address, 0);
    m_refusedSinceHistory.clear();
    ipwIPDTcp->setListening(false);
    history(QStringLiteral("TCP-Server: Angehalten"));
}

// ---------------------------------------------------------------- sending

QString TDMLinkTcp::Bool2String(bool value)
{
    return value ? QStringLiteral("ON") : QStringLiteral("OFF");
}

void TDMLinkTcp::sendLine(int connectionId, const QString &text)
{
    flushTraceLines(); // the trace lines written before it go out before it
    ipwIPDTcp->sendLine(connectionId, text.toUtf8());
}

void TDMLinkTcp::SendMenueToClient(int ConnectionId)
{
    sendLine(ConnectionId, QStringLiteral("1. - Menue anzeigen"));
    sendLine(ConnectionId, QStringLiteral("2. - [%1]Trace LDAP").arg(Bool2String(boTraceLdap)));
    sendLine(ConnectionId, QStringLiteral("3. - [%1]Trace DecodeVundtext()").arg(Bool2String(boTraceDecodeVundtext)));
    sendLine(ConnectionId, QStringLiteral("4. - [%1]Trace SQL").arg(Bool2String(boTraceSql)));
    sendLine(ConnectionId, QStringLiteral("7. - Restart LDAP-Server"));
    sendLine(ConnectionId, QStringLiteral("8. - Restart TCP-IP-Server"));
    sendLine(ConnectionId, QStringLiteral("9. - Quit\n\r"));
}

void TDMLinkTcp::sendTraceLine(const QString &text)
{
    if (QThread::currentThread() != thread()) {
        // The daemon lives on the main thread; a trace from elsewhere is handed over.
        QMetaObject::invokeMethod(
            this, [this, text] { sendTraceLine(text); }, Qt::QueuedConnection);
        return;
    }
    if (!hasTraceReceivers())
        return;
    appendTimeStamp(m_traceBatch, traceTimeNow());
    m_traceBatch += ' ';
    m_traceBatch += TraceLineUtf8(text);
    m_traceBatch += ipwIPDTcp->defaultEol();
    ++m_traceBatchLines;
    if (m_traceBatch.size() >= MaxTraceBatchBytes) {
        flushTraceLines();
    } else if (!m_traceFlush->isActive()) {
        m_traceFlush->start();
    }
}

bool TDMLinkTcp::hasTraceReceivers() const
{
    return m_clients.size() > m_leaving.size();
}

// The same bytes go to every connection; a connection whose queue is empty shares
// them instead of copying.
void TDMLinkTcp::flushTraceLines()
{
    if (m_traceBatch.isEmpty() || !ipwIPDTcp)
        return;
    const QByteArray batch = std::exchange(m_traceBatch, {});
    const qint64 lines = std::exchange(m_traceBatchLines, 0);
    for (int id : std::as_const(m_clients)) {
        if (m_leaving.contains(id))
            continue;
        // A console that does not read must not fill the service's memory.
        if (ipwIPDTcp->unsentBytes(id) > qv::net::TcpDaemon::maxUnsentBytes) {
            m_droppedTraceLines[id] += lines;
            continue;
        }
        ipwIPDTcp->send(id, batch);
    }
}

void TDMLinkTcp::SendTraceLdapToClient(const QString &text)
{
    if (boTraceLdap)
        sendTraceLine(text);
}

void TDMLinkTcp::SendTraceSqlToClient(const QString &text)
{
    if (boTraceSql)
        sendTraceLine(text);
}

void TDMLinkTcp::SendTraceDecodeVundtextToClient(const QString &text)
{
    if (boTraceDecodeVundtext)
        sendTraceLine(text);
}

void TDMLinkTcp::SendMessageToClient(const QString &text)
{
    sendTraceLine(text);
}

// ---------------------------------------------------------------- listener events

bool TDMLinkTcp::_ipwIPDTcpConnectionRequest(QObject *, const QString &Address, int)
{
    bool Accept = slIpToReceive.isEmpty();
    for (const QString &entry : std::as_const(slIpToReceive))
        Accept = Accept || sameAddress(entry, Address);
    if (!Accept) {
        const auto counting = m_refusedSinceHistory.find(Address);
        if (counting != m_refusedSinceHistory.end()) {
            ++counting->refused;
            return false;
        }
    }
    history(QStringLiteral("TCP-Server: Verbindungsanfrage von ") + Address);
    history(Accept ? QStringLiteral("TCP-Server: Akzeptiert") : QStringLiteral("TCP-Server: Abgewiesen"));
    if (!Accept)
        noteRefused(Address);
    return Accept;
}

void TDMLinkTcp::noteRefused(const QString &address)
{
    m_refusedSinceHistory.insert(address, {});
    startRefusedInterval(address);
}

void TDMLinkTcp::startRefusedInterval(const QString &address)
{
    const quint64 interval = ++m_lastRefusedInterval;
    m_refusedSinceHistory[address].interval = interval;
    QTimer::singleShot(RefusedHistoryIntervalMs, this,
                       [this, address, interval] { writeRefusedCount(address, interval); });
}

// At the end of an address's interval (0: the listener stops): the refusals counted
// in it, and another interval while they go on; after a quiet one the next refusal
// is written in full.
void TDMLinkTcp::writeRefusedCount(const QString &address, quint64 interval)
{
    const auto counting = m_refusedSinceHistory.find(address);
    if (counting == m_refusedSinceHistory.end() || (interval != 0 && counting->interval != interval))
        return;
    const qint64 refused = std::exchange(counting->refused, 0);
    if (refused > 0)
        history(QStringLiteral("TCP-Server: %1 weitere Verbindungsanfragen von %2 abgewiesen")
                    .arg(QString::number(refused), address));
    if (interval == 0)
        return;
    if (refused == 0)
        m_refusedSinceHistory.erase(counting);
    else
        startRefusedInterval(address);
}

void TDMLinkTcp::_ipwIPDTcpConnected(QObject *, int ConnectionId, const QString &)
{
    // Lines written before the client came are not for it.
    flushTraceLines();
    m_clients.append(ConnectionId);
    if (DMLinkLdap && DMLinkLdap->IsListening()) {
        sendLine(
            ConnectionId,
            QStringLiteral("Verbunden mit Quorvalis® VUND-Server, lauscht auf Port: %1").arg(DMLinkLdap->LocalPort()));
        sendLine(ConnectionId, QStringLiteral("- gestartet am: ") + qv::text::dateTimeText(DMLinkLdap->dtServerStart));
        sendLine(ConnectionId,
                 QStringLiteral("- in Betrieb: ") + AllgProz->HumanReadableDuaration(DMLinkLdap->dtServerStart));
        // The listener takes connections, but without the database it answers none.
        if (DMDbi && DMDbi->IsConnectionLost())
            sendLine(ConnectionId, QStringLiteral("- Fehler: Verbindung Datenbank unterbrochen, neuer Versuch läuft!"));
        sendLine(ConnectionId, QString());
    } else {
        sendLine(ConnectionId, QStringLiteral("Verbunden mit Quorvalis® VUND-Server - Fehler: NOT listening!"));
    }
    SendMenueToClient(ConnectionId);
}

void TDMLinkTcp::toggleTrace(bool &flag, const QString &name, void (TDMLinkTcp::*sender)(const QString &))
{
    const QString number = name.left(1);
    const QString label = name.mid(1);
    if (flag) {
        history(QStringLiteral("LDAP-Server: Trace %1 deaktiviert").arg(label));
        (this->*sender)(QStringLiteral("%1. - [OFF]Trace %2").arg(number, label));
        flag = false;
    } else {
        flag = true;
        history(QStringLiteral("LDAP-Server: Trace %1 aktiviert").arg(label));
        (this->*sender)(QStringLiteral("%1. - [ON]Trace %2").arg(number, label));
    }
}

void TDMLinkTcp::_ipwIPDTcpDataIn(QObject *, int ConnectionId, const QByteArray &TextB)
{
    const QString text = QString::fromUtf8(TextB);
    if (text.isEmpty() || m_leaving.contains(ConnectionId))
        return;
    switch (text.back().unicode()) {
    case u'1':
    case u'm': SendMenueToClient(ConnectionId); break;
    case u'2': toggleTrace(boTraceLdap, QStringLiteral("2LDAP"), &TDMLinkTcp::SendTraceLdapToClient); break;
    case u'3':
        toggleTrace(boTraceDecodeVundtext, QStringLiteral("3DecodeVundtext()"),
                    &TDMLinkTcp::SendTraceDecodeVundtextToClient);
        break;
    case u'4': toggleTrace(boTraceSql, QStringLiteral("4SQL"), &TDMLinkTcp::SendTraceSqlToClient); break;
    case u'7': restartLdapListener(ConnectionId); break;
    case u'8': restartListener(ConnectionId); break;
    case u'9':
    case u'q': quitConnection(ConnectionId); break;
    case u'n': DMLinkLdap->SwitchProtNightshift(); break;
    default: break;
    }
}

void TDMLinkTcp::quitConnection(int connectionId)
{
    sendLine(connectionId, QStringLiteral("\rVerbindung mit Quorvalis VUND-Server wird getrennt ..."));
    m_leaving.insert(connectionId);
    QTimer::singleShot(QuitDelay, Qt::PreciseTimer, this,
                       [this, connectionId] { ipwIPDTcp->disconnect(connectionId); });
}

void TDMLinkTcp::restartListener(int connectionId)
{
    sendLine(connectionId, QStringLiteral("\rNach Restart ist ein neuer Verbindungsaufbau erforderlich!"));
    sendLine(connectionId, QStringLiteral("Verbindung mit Quorvalis VUND-Server wird getrennt ..."));
    m_leaving.insert(connectionId);
    QTimer::singleShot(RestartDisconnectDelay, Qt::PreciseTimer, this, [this, connectionId] {
        ipwIPDTcp->disconnect(connectionId);
        QTimer::singleShot(RestartListenDelay, Qt::PreciseTimer, this, [this] { StartServerTcp(); });
    });
}

// The confirmation comes when the start has ended, whatever its outcome: after a
// restart's pause, or at once when the listener was off. A command 7 during the
// pause joins the restart under way.
void TDMLinkTcp::restartLdapListener(int connectionId)
{
    sendLine(connectionId, QStringLiteral("\rRestart LDAP-Server ..."));
    connect(DMLinkLdap, &TDMLinkLdap::StartFinished, this, &TDMLinkTcp::confirmLdapRestart, Qt::UniqueConnection);
    m_awaitingLdapRestart.insert(connectionId);
    DMLinkLdap->StartServerLdap();
}

void TDMLinkTcp::confirmLdapRestart()
{
    const QSet<int> waiting = std::exchange(m_awaitingLdapRestart, {});
    for (int id : waiting) {
        if (!m_leaving.contains(id) && ipwIPDTcp->isConnected(id))
            sendLine(id, DMLinkLdap->IsListening() ? QStringLiteral("Restart LDAP-Server erfolgreich")
                                                   : QStringLiteral("Restart LDAP-Server fehlgeschlagen"));
    }
}

void TDMLinkTcp::_ipwIPDTcpReadyToSend(QObject *, int ConnectionId)
{
    const qint64 dropped = m_droppedTraceLines.take(ConnectionId);
    if (dropped > 0)
        ipwIPDTcp->sendLine(ConnectionId,
                            (qv::text::traceTimeText(QTime::currentTime())
                             + QStringLiteral(" %1 Trace-Zeilen verworfen, der Client las nicht").arg(dropped))
                                .toUtf8());
}

void TDMLinkTcp::_ipwIPDTcpDisconnected(QObject *, int ConnectionId, int, const QString &)
{
    m_clients.removeOne(ConnectionId);
    m_leaving.remove(ConnectionId);
    m_droppedTraceLines.remove(ConnectionId);
    m_awaitingLdapRestart.remove(ConnectionId);
    history(QStringLiteral("TCP-Server: Verbindung getrennt"));
    if (ipwIPDTcp->connectionIds().isEmpty())
        boTraceLdap = false;
}
