#pragma once

#include <QString>

// Receives the lines of the service's three traces and the night-shift messages.
// The console port implements it; the codec, the search and the database module
// only ever see this interface, so tests can collect the lines without a service.
//
// A trace that nobody watches must cost next to nothing: callers hand over a
// function that makes the text (traceLdapTo and its kin below), called only while
// that trace is on.
class TTraceSink
{
public:
    virtual ~TTraceSink() = default;

    virtual bool isTraceLdapOn() const = 0;
    virtual bool isTraceSqlOn() const = 0;
    virtual bool isTraceDecodeVundtextOn() const = 0;

    virtual void SendTraceLdapToClient(const QString &text) = 0;
    virtual void SendTraceSqlToClient(const QString &text) = 0;
    virtual void SendTraceDecodeVundtextToClient(const QString &text) = 0;
    virtual void SendMessageToClient(const QString &text) = 0;
};

template <class MakeText>
void traceLdapTo(TTraceSink *sink, MakeText &&text)
{
    if (sink && sink->isTraceLdapOn())
        sink->SendTraceLdapToClient(text());
}

template <class MakeText>
void traceSqlTo(TTraceSink *sink, MakeText &&text)
{
    if (sink && sink->isTraceSqlOn())
        sink->SendTraceSqlToClient(text());
}
