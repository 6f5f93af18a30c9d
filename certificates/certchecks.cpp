#include "certchecks.h"

#include "certmgr.h"
#include "qvexception.h"
#include "textlists.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <limits>

namespace sigmora {

namespace {

[[noreturn]] void conversionError(const QString &text)
{
    throw qv::Exception(qv::text::notAnIntegerText(text));
}

} // namespace

bool subjectStartsWithCN(const QString &subject)
{
    return subject.startsWith(QLatin1String("CN="), Qt::CaseSensitive);
}

std::optional<qint32> toSerial(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(value);
}

qint32 serialFromText(const QString &text)
{
    const std::optional<qint32> serial = toSerial(text);
    if (!serial)
        conversionError(text);
    return *serial;
}

QString nextSerial(const QString &text)
{
    const qint32 serial = serialFromText(text);
    // Counting on past the largest serial would turn it negative.
    if (serial == std::numeric_limits<qint32>::max())
        conversionError(QString::number(qlonglong(serial) + 1));
    return QString::number(serial + 1);
}

QString keyTypeText(int keyType)
{
    switch (keyType) {
    case TipwCertMgr::keySignature: return QStringLiteral("Signature");
    case TipwCertMgr::keyExchange: return QStringLiteral("Key Exchange");
    default: return QStringLiteral("Unknown: ") + QString::number(keyType);
    }
}

QString throughCodePage(const QString &text)
{
    return QString::fromLocal8Bit(text.toLocal8Bit());
}

QString withDefaultExtension(const QString &fileName, const QString &extension)
{
    if (fileName.isEmpty() || !QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    return fileName + QLatin1Char('.') + extension;
}

QList<QPair<QString, QString>> certificateDetails(const TipwCertMgr &mgr)
{
    return {
        {QStringLiteral("Subject"), mgr.CertSubject()},
        {QStringLiteral("Issuer"), mgr.CertIssuer()},
        {QStringLiteral("Version"), mgr.CertVersion()},
        {QStringLiteral("Serial Number"), mgr.CertSerialNumber()},
        {QStringLiteral("Signature Algorithm"), mgr.CertSignatureAlgorithm()},
        {QStringLiteral("Effective Date"), mgr.CertEffectiveDate()},
        {QStringLiteral("Expiration Date"), mgr.CertExpirationDate()},
        {QStringLiteral("Public Key Algorithm"), mgr.CertPublicKeyAlgorithm()},
        {QStringLiteral("Public Key Length"), QString::number(mgr.CertPublicKeyLength())},
        {QStringLiteral("Public Key"), mgr.CertPublicKey()},
    };
}

} // namespace sigmora
