#pragma once

#include "qvexception.h"
#include "reporting.h"

#include <exception>

namespace qv {

// Runs an event handler's body; what it raises goes to the application's error display
// and ends the handler, as no exception may leave a Qt slot. Returns false then.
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

} // namespace qv
