#pragma once

#include "qvexception.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

// A TCP server with TLS: every connection has a small integer id, everything that
// happens arrives as one event on the thread that owns the daemon (the main thread),
// and handlers answer through the id. The daemon sends exactly the bytes it is given
// and collects nothing into lines: each data-in event carries what arrived at once.
//
// No exception may leave a handler through emit (Qt does not allow it, and it would
// reach the daemon only while every connection is direct): handlers are connected
// through connectHandler(), or catch their own and report them with
// reportHandlerException(), which gives the error event of the connection.
namespace qv::net {

class DaemonConnection;
class DaemonEvents;
class DaemonServer;
class DaemonTlsContext;

// Raised by the settings and by setListening(true) when the daemon cannot do what
// was asked (port in use, unknown start mode, certificate not found).
class DaemonError : public qv::Exception
{
public:
    DaemonError(int code, const QString &message) : qv::Exception(code, message) {}
};

// TLS start modes, numbered as the listener component numbers them. In Implicit and
// Automatic mode, bytes sent before the client's first bytes have come wait for them
// (they go out encrypted once the handshake is done, or plain when no TLS came).
enum SslStartMode { sslAutomatic = 0, sslImplicit = 1, sslExplicit = 2, sslNone = 3 };

// Certificate store types that the daemon resolves itself while no resolver is set;
// other numbers need one (see setSslCertResolver), which then serves every type.
enum SslCertStoreType { storePfxFile = 2, storePemKeyFile = 6 };

// Where the server certificate comes from, as the profile names it.
struct SslCertReference
{
    int storeType = 0;
    QString store;
    QString password;
    QString subject;
};

struct SslCertAndKey
{
    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> chain;
};

// How long a connection may take over each step before the daemon closes it, in ms;
// 0 leaves that limit off. standardTimeLimits() gives the daemon's constants.
struct DaemonTimeLimits
{
    int handshakeMs = 0;     // TLS: from its start (the accept in Implicit and Automatic mode) to its end
    int messageMs = 0;       // a message begun (setMessageBegun) and not whole
    int idleMs = 0;          // no whole message (noteMessage) and nothing sent since the accept
    int stalledOutputMs = 0; // unsent output of which the client takes nothing
};

// A handler's answer to a connection request.
struct ConnectionAdmission
{
    bool accept = true;
    // What the handler learnt of the connection at its request (the service: the row
    // that logs it). Kept with the admitted connection, so that its later handlers
    // read it back by the connection's id (TcpDaemon::admissionData).
    QVariant data;
};

// The answers the daemon needs before it goes on, asked of the handler it is given
// by a direct call on its own thread: a signal cannot carry an answer back once its
// connection is queued. The defaults give the daemon's own answer. Like the event
// handlers they throw nothing (see TcpDaemon::runHandler).
class DaemonHandler
{
public:
    virtual ~DaemonHandler() = default;
    // Before a connection is admitted, while MaxConnections leaves room for it.
    virtual ConnectionAdmission connectionRequest(const QString &address, int port);
    // A client certificate was checked, daemonVerdict is the daemon's own check;
    // returns whether the certificate is accepted.
    virtual bool sslClientAuthentication(int connectionId, const QSslCertificate &certificate, bool daemonVerdict);
};

class TcpDaemon : public QObject
{
    Q_OBJECT
public:
    // Finds the certificate and key of a reference; throws DaemonError when it cannot.
    using CertResolver = std::function<SslCertAndKey(const SslCertReference &)>;

    // Error code of the error event that reports a handler's exception.
    static constexpr int handlerExceptionCode = 1000;
    // Pause before accepting again after an accept failed for lack of resources.
    static constexpr int acceptRetryMs = 250;
    // Unsent output a connection may hold before it counts as blocked: it is not read
    // until the client has taken everything, and then gets the ready-to-send event.
    static constexpr qint64 maxUnsentBytes = 4 * 1024 * 1024;
    // What one data-in event carries at most; more waits in the kernel for the next turn.
    static constexpr qint64 maxReadPerEvent = 256 * 1024;
    // Once this many connections have closed since the most that were open, and at most
    // half of those are left, the heap they freed goes back to the system: thousands of
    // idle TLS connections that end together leave no hundreds of MB behind, while the
    // steady coming and going of look-ups never gets there.
    static constexpr int trimAfterClosing = 1000;

    // Time limits, far above what a telephone needs (a look-up takes milliseconds) and
    // below what lets a client that never finishes hold a descriptor and its buffers
    // for good. A TLS handshake is a few round trips.
    static constexpr int handshakeTimeLimitMs = 10 * 1000;
    // A request is a few hundred bytes; even the longest allowed message (1 MiB) comes
    // in well under this on any network a telephone uses.
    static constexpr int messageTimeLimitMs = 30 * 1000;
    // A telephone connects for its look-up and leaves; one that says nothing for two
    // minutes only holds a descriptor.
    static constexpr int idleTimeLimitMs = 120 * 1000;
    // A client that takes none of its answer for a minute is not reading any more.
    static constexpr int stalledOutputTimeLimitMs = 60 * 1000;
    // The error codes of the events that report a limit before the connection closes.
    static constexpr int handshakeTimeLimitCode = 1011;
    static constexpr int messageTimeLimitCode = 1012;
    static constexpr int idleTimeLimitCode = 1013;
    static constexpr int stalledOutputTimeLimitCode = 1014;
    static constexpr int evictedCode = 1015;
    // Connections closed at once when an accept finds no descriptor free: room for the
    // connection waiting, those behind it in the backlog, and the files that a search
    // and the history log open.
    static constexpr int evictBatch = 16;
    // A shortage that comes again within this time after the last one belongs to the
    // same episode, which is reported once.
    static constexpr int shortageQuietMs = 10 * 1000;
    // Set by tests only: divides every time limit above (and shortageQuietMs), so that
    // a test sees each limit close its connection in a fraction of a second.
    static constexpr const char *testTimeLimitDivisorVariable = "VUND_TEST_TIME_LIMIT_DIVISOR";
    // The limits above, each divided by the tests' divisor when one is set.
    static DaemonTimeLimits standardTimeLimits();

    explicit TcpDaemon(QObject *parent = nullptr);
    ~TcpDaemon() override;

    // Not owned; it must outlive the daemon or be unset first. nullptr: the defaults.
    void setHandler(DaemonHandler *handler);

    // Listening. The port is read back as the one actually bound while listening
    // (port 0 asks the system for a free one). Leaving the listening state keeps the
    // open connections; shutdown() closes them as well.
    void setLocalHost(const QHostAddress &address);
    QHostAddress localHost() const { return m_localHost; }
    void setLocalPort(int port);
    int localPort() const;
    void setListening(bool on);
    bool isListening() const;
    void shutdown();

    // Appended by sendLine(); empty until set.
    void setDefaultEol(const QByteArray &eol) { m_defaultEol = eol; }
    QByteArray defaultEol() const { return m_defaultEol; }

    // Settings given as text, "Name=Value" pairs one a line or separated by ";".
    // Known names: LocalHost, MaxConnections (0 = no limit), KeepAlive (true/false).
    // A name without "=" asks for its current value. Returns the value of the last
    // pair; unknown names are ignored and give an empty text.
    QString config(const QString &settings);

    // TLS settings.
    void setSslStartMode(int mode); // throws DaemonError for a number outside 0..3
    int sslStartMode() const { return m_sslStartMode; }
    void setSslAuthenticateClients(bool on);
    bool sslAuthenticateClients() const { return m_sslAuthenticateClients; }
    // Trusted issuers of client certificates; the system's when empty.
    void setSslClientCaCertificates(const QList<QSslCertificate> &cas);

    // The certificate reference of the profile. Setting the subject resolves the
    // reference (store, password and type must be set first) and throws DaemonError
    // when no certificate is found. Reading the subject back gives the subject of the
    // certificate in use.
    void setSslCertStoreType(int type) { m_certRef.storeType = type; }
    int sslCertStoreType() const { return m_certRef.storeType; }
    void setSslCertStore(const QString &store) { m_certRef.store = store; }
    QString sslCertStore() const { return m_certRef.store; }
    void setSslCertStorePassword(const QString &password) { m_certRef.password = password; }
    void setSslCertSubject(const QString &subject);
    QString sslCertSubject() const;
    void setSslCertResolver(CertResolver resolver) { m_resolver = std::move(resolver); }

    // The certificate given directly, or as PEM files (the key may be encrypted).
    void setSslCertificate(const QSslCertificate &certificate, const QSslKey &key,
                           const QList<QSslCertificate> &chain = {});
    void loadSslCertificateFiles(const QString &certFile, const QString &keyFile, const QByteArray &passphrase = {});
    QSslCertificate sslCertificate() const { return m_cert.certificate; }

    // Connections.
    QList<int> connectionIds() const;
    bool isConnected(int connectionId) const;
    QString remoteAddress(int connectionId) const;
    int remotePort(int connectionId) const;
    bool isEncrypted(int connectionId) const;
    QSslCertificate peerCertificate(int connectionId) const;
    // What the admission of the connection carried; empty for an unknown id.
    QVariant admissionData(int connectionId) const;

    // Send bytes exactly as given; false when the connection is unknown or closing.
    bool send(int connectionId, const QByteArray &bytes);
    bool sendLine(int connectionId, const QByteArray &line) { return send(connectionId, line + m_defaultEol); }
    // Close after the queued bytes have gone out; unknown ids are ignored. The
    // disconnected event follows later, never inside the caller.
    void disconnect(int connectionId);
    // Start the server handshake now (modes Explicit and None).
    void startSsl(int connectionId);

    // Bytes given to send() that have not gone to the kernel yet; above maxUnsentBytes
    // the connection is blocked until they are all gone (see readyToSend).
    qint64 unsentBytes(int connectionId) const;
    // A handler that cannot take more input now stops the reading of its connection;
    // the kernel's flow control then holds the client back.
    void setReadingPaused(int connectionId, bool paused);
    // The client's end of input (a half-close, or a close not known as one yet) ends
    // the connection once the queued bytes have gone out, unless it is answering:
    // then the connection stays until the handler disconnects or stops answering.
    void setAnswering(int connectionId, bool answering);

    // The time limits of every connection, from now on. A daemon with an idle limit
    // also closes its connections idle longest when an accept finds no descriptor free
    // (of every daemon in the process that has one), so that new clients are served;
    // a daemon without one (a console) keeps its connections.
    void setTimeLimits(const DaemonTimeLimits &limits);
    DaemonTimeLimits timeLimits() const { return m_timeLimits; }
    // What one data-in event of a plain connection carries at most from now on, up to
    // maxReadPerEvent: a handler short of memory takes small steps.
    void setReadPerEvent(qint64 bytes) { m_readPerEvent = qBound<qint64>(1, bytes, maxReadPerEvent); }
    qint64 readPerEvent() const { return m_readPerEvent; }
    // The handler's framing: a message has begun and is not whole yet (its time limit
    // runs from the first call), or it has none begun.
    void setMessageBegun(int connectionId, bool begun);
    // A whole message came: the idle time starts again (as it does with every send).
    void noteMessage(int connectionId);

    // The error event that reports an exception of a handler: code handlerExceptionCode,
    // the description naming the event and the exception's text. An exception of the
    // error event's own handler while it reports one goes to stderr instead.
    void reportHandlerException(int connectionId, const char *eventName, const QString &message);
    // Runs a handler of the event eventName of a connection (0: of the daemon);
    // what it throws becomes that error event.
    template <class Handler>
    void runHandler(int connectionId, const char *eventName, Handler &&handler)
    {
        try {
            handler();
        } catch (const std::exception &e) {
            reportHandlerException(connectionId, eventName, QString::fromUtf8(e.what()));
        } catch (...) {
            reportHandlerException(connectionId, eventName, QStringLiteral("unbekannte Ausnahme"));
        }
    }
    // Connects handler to one of the events below, all of which name their connection
    // first, through runHandler.
    template <class... Args, class Handler>
    QMetaObject::Connection connectHandler(void (TcpDaemon::*event)(int, Args...), const char *eventName,
                                           const QObject *context, Handler handler)
    {
        return connect(this, event, context, [this, eventName, handler](int connectionId, Args... args) {
            runHandler(connectionId, eventName, [&] { handler(connectionId, args...); });
        });
    }

signals:
    void connected(int connectionId, const QString &description);
    void dataIn(int connectionId, const QByteArray &data);
    void disconnected(int connectionId, int statusCode, const QString &description);
    void error(int connectionId, int errorCode, const QString &description);
    // After the connected event, and when a blocked connection has sent everything.
    void readyToSend(int connectionId);
    // A TLS client hello arrived, just before the handshake starts.
    void sslConnectionRequest(int connectionId, const QString &supportedCipherSuites,
                              const QString &supportedSignatureAlgs, int certStoreType, const QString &certStore,
                              const QString &certPassword, const QString &certSubject);
    void sslStatus(int connectionId, const QString &message);

private:
    friend class DaemonEvents;
    friend class DaemonServer;

    void acceptSocket(qintptr descriptor);
    void acceptPending();
    void onAcceptError(int code);
    void resumeAccepting();
    void forget(int connectionId);
    // daemonlimits.cpp
    void sweepTimeLimits();
    void scheduleSweep();
    bool makeRoom();
    void reportShortage(int code, bool madeRoom);
    void noteAccepted();
    void registerDaemon();
    void unregisterDaemon();
    // hangUp: the client's end of input is reported while its bytes are not read;
    // added: the descriptor is new to the readiness set.
    void watch(int descriptor, int connectionId, bool readable, bool writable, bool hangUp, bool added);
    void endConnection(int connectionId, int status, const QString &description);
    // The TLS settings in force, made into an OpenSSL context once for all handshakes
    // under them.
    std::shared_ptr<const DaemonTlsContext> tlsContext();
    void onReadiness();
    // Writes of bare descriptors wait until the current turn is done.
    void queueFlush(DaemonConnection *connection);
    void flushPending();
    DaemonConnection *find(int connectionId) const;
    DaemonHandler &handler() const;
    SslCertAndKey resolve(const SslCertReference &ref) const;

    DaemonServer *m_server;
    QSocketNotifier *m_acceptNotifier = nullptr; // while listening
    QTimer *m_acceptRetry;
    bool m_acceptFailing = false;          // since the last failed accept, until one succeeds
    bool m_madeRoom = false;               // connections were closed for the accept under way
    qint64 m_lastShortage = -1;            // when an accept last found no descriptor (monotonic ms)
    bool m_shortageReported = false;       // the episode under way has been reported
    bool m_shortageEndsWithAccept = false; // the last shortage was not met by making room
    DaemonTimeLimits m_timeLimits;
    QTimer *m_sweep = nullptr;
    qint64 m_readPerEvent = maxReadPerEvent;
    QHostAddress m_localHost = QHostAddress::Any;
    int m_localPort = 0;
    QByteArray m_defaultEol;
    int m_maxConnections = 0;
    bool m_keepAlive = false;
    int m_sslStartMode = sslNone;
    bool m_sslAuthenticateClients = false;
    QList<QSslCertificate> m_clientCas;
    SslCertReference m_certRef;
    SslCertAndKey m_cert;
    CertResolver m_resolver;
    QByteArray m_ticketKeys; // made at the start: tickets stay good across listener restarts
    std::shared_ptr<const DaemonTlsContext> m_tlsContext; // until a TLS setting changes
    std::unique_ptr<DaemonEvents> m_events;
    DaemonHandler *m_handler = nullptr;
    bool m_reportingException = false;
    int m_readiness = -1; // epoll set of the connections on bare descriptors
    QSocketNotifier *m_readinessNotifier = nullptr;
    QList<int> m_flushQueue;
    bool m_flushPosted = false;
    int m_lastId = 0;
    QMap<int, DaemonConnection *> m_connections;
    qsizetype m_mostConnections = 0; // since the heap was last given back
};
}
