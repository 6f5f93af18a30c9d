// The time limits of the daemon's connections, and the room made for new ones when the
// process has no descriptor left: neither depends on how a connection carries its bytes.
#include "tcpdaemon.h"

#include "daemonconnection_p.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qv::net {

namespace {

// Every daemon of the process: a shortage of descriptors is the whole process's, and
// the room for a console's connection may have to come from the LDAP listener's.
QList<TcpDaemon *> &daemons()
{
    static QList<TcpDaemon *> all;
    return all;
}

int divided(int ms, int divisor)
{
    return ms <= 0 ? 0 : qMax(1, ms / divisor);
}

int testDivisor()
{
    bool ok = false;
    const int divisor = qEnvironmentVariableIntValue(TcpDaemon::testTimeLimitDivisorVariable, &ok);
    return ok && divisor > 1 ? divisor : 1;
}

QString seconds(int ms)
{
    return QString::number(double(ms) / 1000.0);
}
}

qint64 daemonClockMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    // Never 0, so that a clock read at the first moment still counts as set.
    return clock.elapsed() + 1;
}

DaemonTimeLimits TcpDaemon::standardTimeLimits()
{
    const int d = testDivisor();
    return {divided(handshakeTimeLimitMs, d), divided(messageTimeLimitMs, d), divided(idleTimeLimitMs, d),
            divided(stalledOutputTimeLimitMs, d)};
}

void TcpDaemon::registerDaemon()
{
    daemons().append(this);
}

void TcpDaemon::unregisterDaemon()
{
    daemons().removeAll(this);
}

void TcpDaemon::setTimeLimits(const DaemonTimeLimits &limits)
{
    m_timeLimits = limits;
    scheduleSweep();
}

void TcpDaemon::setMessageBegun(int connectionId, bool begun)
{
    if (DaemonConnection *c = find(connectionId))
        c->setMessageBegun(begun);
}

void TcpDaemon::noteMessage(int connectionId)
{
    if (DaemonConnection *c = find(connectionId))
        c->noteMessage();
}

// One look at every connection now and then, instead of a timer for each: idle
// connections cost no timer, and the look is a few comparisons a connection. It comes
// often enough that no limit is passed by more than a tenth of itself.
void TcpDaemon::scheduleSweep()
{
    int shortest = 0;
    for (int ms : {m_timeLimits.handshakeMs, m_timeLimits.messageMs, m_timeLimits.idleMs, m_timeLimits.stalledOutputMs})
        if (ms > 0 && (shortest == 0 || ms < shortest))
            shortest = ms;
    if (shortest == 0) {
        if (m_sweep)
            m_sweep->stop();
        return;
    }
    if (!m_sweep) {
        m_sweep = new QTimer(this);
        connect(m_sweep, &QTimer::timeout, this, &TcpDaemon::sweepTimeLimits);
    }
    m_sweep->start(qBound(5, shortest / 10, 1000));
}

void TcpDaemon::sweepTimeLimits()
{
    const qint64 now = daemonClockMs();
    QList<QPair<int, int>> passed; // id, limit code
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
        if (const int code = it.value()->passedLimit(now, m_timeLimits))
            passed.append({it.key(), code});
    for (const auto &[id, code] : std::as_const(passed)) {
        QPointer<DaemonConnection> c = find(id);
        if (!c)
            continue;
        QString description;
        switch (code) {
        case handshakeTimeLimitCode:
            description = QStringLiteral("Zeitlimit: TLS-Handshake nicht innerhalb von %1 s abgeschlossen, "
                                         "Verbindung wird getrennt")
                              .arg(seconds(m_timeLimits.handshakeMs));
            break;
        case messageTimeLimitCode:
            description = QStringLiteral("Zeitlimit: Nachricht nicht innerhalb von %1 s vollständig, "
                                         "Verbindung wird getrennt")
                              .arg(seconds(m_timeLimits.messageMs));
            break;
        case idleTimeLimitCode:
            description = QStringLiteral("Zeitlimit: keine Nachricht innerhalb von %1 s, Verbindung wird getrennt")
                              .arg(seconds(m_timeLimits.idleMs));
            break;
        default:
            description = QStringLiteral("Zeitlimit: ausstehende Ausgabe %1 s nicht abgenommen, "
                                         "Verbindung wird getrennt")
                              .arg(seconds(m_timeLimits.stalledOutputMs));
            break;
        }
        emit error(id, code, description);
        if (!c)
            continue;
        // A client that takes no output, or has not finished its handshake, gets nothing
        // more; the others are closed as the service closes, after what is queued.
        if (code == handshakeTimeLimitCode || code == stalledOutputTimeLimitCode)
            c->abortNow();
        else
            c->close();
    }
    flushPending();
}

// The connections of every daemon with an idle limit, those idle longest first, are
// closed at once; a connection that is being answered is kept. False when there was
// none to close.
bool TcpDaemon::makeRoom()
{
    struct Candidate
    {
        qint64 idleSince;
        TcpDaemon *daemon;
        int id;
    };
    std::vector<Candidate> candidates;
    for (TcpDaemon *d : std::as_const(daemons())) {
        if (d->m_timeLimits.idleMs <= 0)
            continue;
        for (auto it = d->m_connections.cbegin(); it != d->m_connections.cend(); ++it)
            if (it.value()->isEvictable())
                candidates.push_back({it.value()->idleSince(), d, it.key()});
    }
    if (candidates.empty())
        return false;
    const auto count = std::min<std::size_t>(candidates.size(), std::size_t(evictBatch));
    std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(count), candidates.end(),
                      [](const Candidate &a, const Candidate &b) {
                          // Of one moment, the one accepted first.
                          return a.idleSince != b.idleSince ? a.idleSince < b.idleSince : a.id < b.id;
                      });
    candidates.resize(count);
    for (const Candidate &candidate : candidates) {
        // A handler of an earlier one may have closed a daemon's connections meanwhile.
        if (!daemons().contains(candidate.daemon))
            continue;
        QPointer<DaemonConnection> c = candidate.daemon->find(candidate.id);
        if (!c || !c->isEvictable())
            continue;
        emit candidate.daemon->error(candidate.id, evictedCode,
                                     QStringLiteral("Keine Dateideskriptoren frei: die Verbindung, die am längsten "
                                                    "ruhte, wird getrennt"));
        if (c)
            c->abortNow();
    }
    return true;
}

// Once for an episode of shortage: the first failure, after the room was made (the
// history needs a descriptor too). An episode ends with an accept that succeeds by
// itself, or, while room had to be made, once no shortage came for shortageQuietMs.
void TcpDaemon::reportShortage(int code, bool madeRoom)
{
    m_lastShortage = daemonClockMs();
    m_shortageEndsWithAccept = !madeRoom;
    if (m_shortageReported)
        return;
    m_shortageReported = true;
    const QString reason = QString::fromLocal8Bit(std::strerror(code));
    const QString description =
        madeRoom ? QStringLiteral("Keine Dateideskriptoren frei, Port %1: %2 (offene Verbindungen: %3); die am "
                                  "längsten ruhenden Verbindungen werden getrennt")
                       .arg(QString::number(localPort()), reason, QString::number(m_connections.size()))
                 : QStringLiteral("Verbindung nicht angenommen, Port %1: %2 (offene Verbindungen: %3)")
                       .arg(QString::number(localPort()), reason, QString::number(m_connections.size()));
    std::fprintf(stderr, "TcpDaemon: %s\n", qPrintable(description));
    emit error(0, code, description);
}

void TcpDaemon::noteAccepted()
{
    m_madeRoom = false;
    if (m_shortageReported
        && (m_shortageEndsWithAccept || daemonClockMs() - m_lastShortage >= divided(shortageQuietMs, testDivisor())))
        m_shortageReported = false;
}

// ---------------------------------------------------------------- one connection

void DaemonConnection::armHandshakeLimit()
{
    if (m_handshakeSince < 0)
        m_handshakeSince = daemonClockMs();
}

void DaemonConnection::setMessageBegun(bool begun)
{
    if (!begun)
        m_messageSince = -1;
    else if (m_messageSince < 0)
        m_messageSince = daemonClockMs();
}

void DaemonConnection::noteMessage()
{
    m_idleSince = daemonClockMs();
}

int DaemonConnection::passedLimit(qint64 now, const DaemonTimeLimits &limits)
{
    // Output that the client takes, however slowly, keeps the connection.
    const bool outputWaits = m_out.size() > m_outDone;
    if (!outputWaits || m_bytesWritten != m_bytesWrittenSeen) {
        m_bytesWrittenSeen = m_bytesWritten;
        m_outputMovedAt = now;
    }
    if (m_fd < 0)
        return 0; // already on its way out
    if (limits.stalledOutputMs > 0 && outputWaits && now - m_outputMovedAt > limits.stalledOutputMs)
        return TcpDaemon::stalledOutputTimeLimitCode;
    if (m_closing)
        return 0;
    // Automatic mode counts the wait for the first byte as the handshake's, until a
    // plain client has shown itself.
    if (limits.handshakeMs > 0 && m_handshakeSince >= 0 && m_phase != Phase::Plain
        && now - m_handshakeSince > limits.handshakeMs)
        return TcpDaemon::handshakeTimeLimitCode;
    if (limits.messageMs > 0 && m_messageSince >= 0 && now - m_messageSince > limits.messageMs)
        return TcpDaemon::messageTimeLimitCode;
    // A search being answered (its pauses included) is no idleness.
    if (limits.idleMs > 0 && !m_answering && now - m_idleSince > limits.idleMs)
        return TcpDaemon::idleTimeLimitCode;
    return 0;
}

void DaemonConnection::abortNow()
{
    m_closedByUs = true;
    if (m_fd >= 0)
        endOnDescriptor(0, QStringLiteral("Verbindung getrennt"), 0);
}
}
