#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace qv {

// The platform's exception class: every error that the platform raises derives from it,
// and the programs' error displays show its message.
class Exception : public std::exception
{
public:
    explicit Exception(QString message);

    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// The silent abort: ends what is running without a message; the error displays show
// nothing for it.
class Abort : public Exception
{
public:
    Abort() : Exception(QString()) {}
};

// A registry value that is missing where an integer is read, or that is stored with
// another type than the one read. Names the value.
class RegistryError : public Exception
{
public:
    RegistryError(QString valueName, const QString &message);

    const QString &valueName() const { return m_valueName; }

private:
    QString m_valueName;
};

} // namespace qv
