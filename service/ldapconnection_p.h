#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace qv {
class DbCursor;
}

class QTimer;

// What the sending of one search's entries needs: the connection's search goes on
// across several turns of the event loop, while the profile may be loaded anew by a
// restart. Its rows come in batches: `rows` holds the one being sent, and the cursor
// stays open only while rows beyond it are still to be read.
struct TLdapSearchRun
{
    TLdapSearchRun();
    ~TLdapSearchRun();
    TLdapSearchRun(TLdapSearchRun &&) noexcept;
    TLdapSearchRun &operator=(TLdapSearchRun &&) noexcept;

    int messageId = 0;
    QStringList fieldNames;
    QList<QStringList> rows;
    qsizetype nextRow = 0; // in rows
    std::unique_ptr<qv::DbCursor> cursor;
    unsigned int wanted = 0; // rows to read at most: MaxRetval, or all
    qint64 rowCount = -1;    // the rows the query gave; -1 until the last is read
    qint64 bytesRead = 0;    // texts of every batch, for the memory given back
    int trafficRowId = 0;
    bool yielded = false; // the next batch is read when the events waiting have been served
    unsigned int recordsReturn = 0;
    unsigned int delayMs = 0;
    bool replaceUmlaute = false;
    int localId = 0;
    unsigned int sent = 0;
};

// One LDAP connection of the listener: its traffic row, the received bytes that do
// not make a whole message yet, and its search while entries are still to be sent.
// Freed when the connection ends; its pause timer goes with it.
class TLdapConnection : public QObject
{
    Q_OBJECT
public:
    TLdapConnection(int connectionId, int trafficRowId, QObject *parent);

    int connectionId() const { return m_connectionId; }
    // The MLdapTraffic row written at this connection's request: 0 none, -1 failed.
    int trafficRowId() const { return m_trafficRowId; }

    // Received bytes waiting for the rest of their message.
    QByteArray &pending() { return m_pending; }
    // The next count received bytes belong to the credentials of a cut-off bind:
    // dropCredentialBytes() takes them out of pending() as they arrive.
    void skipCredentialBytes(qint64 count) { m_credentialBytes += count; }
    void dropCredentialBytes();

    bool isSearching() const { return m_search.has_value(); }
    TLdapSearchRun &search() { return *m_search; }
    void beginSearch(TLdapSearchRun run) { m_search = std::move(run); }
    void endSearch();
    // The next entry waits until the listener has sent what is queued for the client.
    bool isAwaitingDrain() const { return m_awaitingDrain; }
    void setAwaitingDrain(bool on) { m_awaitingDrain = on; }

    // Emits pauseOver once after ms milliseconds, unless the search ends or the
    // connection is freed first.
    void pause(unsigned int ms);

signals:
    void pauseOver(int connectionId);

private:
    int m_connectionId;
    int m_trafficRowId;
    QByteArray m_pending;
    qint64 m_credentialBytes = 0;
    std::optional<TLdapSearchRun> m_search;
    bool m_awaitingDrain = false;
    QTimer *m_pause = nullptr;
};
