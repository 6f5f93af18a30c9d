#pragma once

#include <QHash>
#include <QSet>
#include <QtGlobal>

#include <functional>

// What all LDAP connections together hold of received bytes: the parts of messages not
// whole yet and whole messages not read yet (while a search sends). One client holds at
// most one message (1 MiB) and its next read; many together would hold that many times
// over. Past the budget's mark the connections that hold more than a request's worth
// are no longer read (the kernel's flow control then holds their senders back), and
// reads are made small, so that the total stops growing while the small holders,
// telephones among them, are still read; a paused connection whose message stays
// unfinished ends by the daemon's message time limit.
class TLdapInputBudget
{
public:
    // Far above what telephones hold together (a request is a few hundred bytes).
    static constexpr qint64 Budget = 64 * 1024 * 1024;
    // Reading pauses here, a quarter below the budget, for what is still on its way:
    // each connection that begins a message meanwhile adds up to SmallHolding and one
    // small read before it is paused too.
    static constexpr qint64 PauseAbove = Budget / 4 * 3;
    // Reading resumes once this little is held again (connections ended).
    static constexpr qint64 ResumeBelow = Budget / 2;
    // What a connection may hold and still be read past the mark: far more than any
    // telephone's request, a small part of the longest message.
    static constexpr qint64 SmallHolding = 16 * 1024;
    // Past the mark, the small holders together may hold no more than this; beyond
    // it the largest of them are paused as well.
    static constexpr qint64 StillReadTogether = Budget / 16;
    // What one read takes past the mark: a whole request, a small step of a message.
    static constexpr qint64 SmallRead = 4 * 1024;
    // Once this much was held and it is nearly all let go, the allocator gives the
    // freed memory back to the system: it would keep it for good otherwise.
    static constexpr qint64 TrimAfter = 8 * 1024 * 1024;

    // Called when the budget pauses or resumes the reading of a connection, and when
    // the mark is passed (true) or the total is back below ResumeBelow (false).
    using ReadingChange = std::function<void(int connectionId)>;
    using MarkChange = std::function<void(bool pastTheMark)>;
    TLdapInputBudget(ReadingChange reading, MarkChange mark) : m_reading(std::move(reading)), m_mark(std::move(mark)) {}

    // What a connection holds now (bytes of its buffer).
    void update(int connectionId, qint64 held);
    void remove(int connectionId) { update(connectionId, 0); }
    bool isPaused(int connectionId) const { return m_paused.contains(connectionId); }
    bool isPastTheMark() const { return m_pastTheMark; }
    qint64 total() const { return m_total; }

private:
    void pause(int connectionId, qint64 held);
    void pauseLargeHolders();
    void resumeAll();

    ReadingChange m_reading;
    MarkChange m_mark;
    QHash<int, qint64> m_held; // only connections that hold something
    QSet<int> m_paused;
    qint64 m_total = 0;
    qint64 m_pausedTotal = 0;
    qint64 m_peakSinceTrim = 0;
    bool m_pastTheMark = false;
};
