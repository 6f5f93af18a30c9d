#include "ldapconnection_p.h"

#include "dbcursor.h"

#include <QTimer>

TLdapSearchRun::TLdapSearchRun() = default;
TLdapSearchRun::~TLdapSearchRun() = default;
TLdapSearchRun::TLdapSearchRun(TLdapSearchRun &&) noexcept = default;
TLdapSearchRun &TLdapSearchRun::operator=(TLdapSearchRun &&) noexcept = default;

TLdapConnection::TLdapConnection(int connectionId, int trafficRowId, QObject *parent)
    : QObject(parent), m_connectionId(connectionId), m_trafficRowId(trafficRowId)
{}

void TLdapConnection::endSearch()
{
    if (m_pause)
        m_pause->stop();
    m_search.reset();
    m_awaitingDrain = false;
}

void TLdapConnection::pause(unsigned int ms)
{
    // Made at the first pause only: most connections never pause, and many wait idle.
    if (!m_pause) {
        m_pause = new QTimer(this);
        m_pause->setSingleShot(true);
        m_pause->setTimerType(Qt::PreciseTimer);
        connect(m_pause, &QTimer::timeout, this, [this] { emit pauseOver(m_connectionId); });
    }
    // QTimer takes an int; a pause of more than 24 days is none the client would wait for.
    m_pause->start(int(qMin<unsigned int>(ms, 0x7fffffffu)));
}

void TLdapConnection::dropCredentialBytes()
{
    const qsizetype count = qsizetype(qMin<qint64>(m_credentialBytes, m_pending.size()));
    m_pending.remove(0, count);
    m_credentialBytes -= count;
}
