/*
 * Keeps a running total of the received bytes each LDAP connection holds, fed by update() whenever
 * a buffer changes. Past PauseAbove it pauses large holders, and resumes them all below
 * ResumeBelow, telling the owner through the reading callback. The owner reads isPaused() there to
 * learn which way it went.
 */
#include "ldapinputbudget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>
#include <vector>

void TLdapInputBudget::update(int connectionId, qint64 held)
{
    const qint64 before = m_held.value(connectionId, 0);
    if (held > 0)
        m_held.insert(connectionId, held);
    else
        m_held.remove(connectionId);
    // Only the difference is added: a connection going from 1000 to 3000 bytes raises the total by
    // 2000.
    m_total += held - before;
    const bool paused = m_paused.contains(connectionId);
    if (paused)
        m_pausedTotal += held - before;
    if (held == 0 && paused) {
        // Gone, or nothing left to hold it for.
        m_paused.remove(connectionId);
        m_reading(connectionId);
    }
    if (!m_pastTheMark && m_total > PauseAbove) {
        m_pastTheMark = true;
        m_mark(true);
    }
    // The gap between 48 MiB and 32 MiB keeps the mark from flipping on every small change.
    if (m_pastTheMark && m_total < ResumeBelow) {
        m_pastTheMark = false;
        m_mark(false);
        resumeAll();
    }
    if (m_pastTheMark) {
        if (!paused && held > SmallHolding)
            pause(connectionId, held);
        if (m_total - m_pausedTotal > StillReadTogether)
            pauseLargeHolders();
    }
    m_peakSinceTrim = qMax(m_peakSinceTrim, m_total);
    // Resetting the peak trims once per rise: past 8 MiB, then below 1 MiB.
    if (m_peakSinceTrim > TrimAfter && m_total < TrimAfter / 8) {
        m_peakSinceTrim = m_total;
        ::malloc_trim(0);
    }
}

void TLdapInputBudget::pause(int connectionId, qint64 held)
{
    m_paused.insert(connectionId);
    m_pausedTotal += held;
    m_reading(connectionId);
}

// At the mark: every connection that holds more than a request's worth; then, while the
// small holders together still hold too much, the largest of them.
void TLdapInputBudget::pauseLargeHolders()
{
    std::vector<std::pair<qint64, int>> reading;
    for (auto it = m_held.cbegin(); it != m_held.cend(); ++it)
        if (!m_paused.contains(it.key()))
            reading.emplace_back(it.value(), it.key());
    // Largest first, so the fewest connections are paused.
    std::sort(reading.begin(), reading.end(), std::greater<>());
    for (const auto &[held, id] : reading) {
        if (held <= SmallHolding && m_total - m_pausedTotal <= StillReadTogether)
            break;
        pause(id, held);
    }
}

void TLdapInputBudget::resumeAll()
{
    // Emptied before the callbacks, so each one sees isPaused() false.
    const QSet<int> paused = std::exchange(m_paused, {});
    m_pausedTotal = 0;
    for (int id : paused)
        m_reading(id);
}
