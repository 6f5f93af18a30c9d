#pragma once

#include "qvexception.h"
#include "reporting.h"

#include <QObject>

#include <exception>
#include <type_traits>
#include <utility>

namespace qv {

// Runs an event handler's body; what it raises goes to the application's error display
// (caption "Fehler") and ends the handler, as no exception may leave a Qt slot. What the
// body did before it stays done. Returns false then. For handlers that are not reached
// through a connection (events, close queries); connections go through connectGuarded.
template <typename Body>
bool guarded(Body &&body)
{
    try {
        body();
        return true;
    } catch (const std::exception &error) {
        showException(error);
    } catch (...) {
        showException();
    }
    return false;
}

// Connects `signal` of `sender` to `handler`, which then runs guarded. The handler is a
// member function of `receiver` (a private slot) or a callable; it takes no arguments:
// the signal's are not passed on. The connection ends with `receiver`, as Qt's does.
template <typename Sender, typename Signal, typename Receiver, typename Handler>
QMetaObject::Connection connectGuarded(const Sender *sender, Signal signal, Receiver *receiver, Handler handler)
{
    if constexpr (std::is_member_function_pointer_v<Handler>)
        return QObject::connect(sender, signal, receiver,
                                [receiver, handler] { guarded([&] { (receiver->*handler)(); }); });
    else
        return QObject::connect(sender, signal, receiver, [handler = std::move(handler)] { guarded(handler); });
}
} // namespace qv
