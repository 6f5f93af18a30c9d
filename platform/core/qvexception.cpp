/*
 * Constructors of the qv exceptions; a message given alone gets code 0.
 */
#include "qvexception.h"

namespace qv {

Exception::Exception(QString message) : Exception(0, std::move(message)) {}

// m_what is built from m_message, which is declared before it and so already set.
Exception::Exception(int code, QString message)
    : m_code(code), m_message(std::move(message)), m_what(m_message.toUtf8())
{}

RegistryError::RegistryError(QString valueName, const QString &message)
    : Exception(message), m_valueName(std::move(valueName))
{}
} // namespace qv
