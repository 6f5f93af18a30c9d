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

qint32 serialForCertificate(const QString &text)
{
    const qint32 serial = serialFromText(text);
    if (serial < 1)
        conversionError(text);
    return serial;
}

QSet<qint64> serialsIssuedBy(const QString &issuer)
{
    QSet<qint64> used;
    TipwCertMgr mgr;
    QObject::connect(&mgr, &TipwCertMgr::OnCertList,
                     [&](const QString &, const QByteArray &, const QString &certIssuer, const QString &serial, bool) {
                         bool ok = false;
                         const qlonglong value = serial.toLongLong(&ok, 16); // longer serials cannot clash
                         if (ok && certIssuer == issuer)
                             used.insert(value);
                     });
    QStringList stores;
    QObject::connect(&mgr, &TipwCertMgr::OnStoreList, [&](const QString &store) { stores << store; });
    for (const int scope : {int(cstUser), int(cstMachine)}) {
        // A machine scope that cannot be read holds nothing this user could clash with.
        try {
            stores.clear();
            mgr.setCertStoreType(scope);
            if (scope == cstUser)
                mgr.ListCertificateStores();
            else
                mgr.ListMachineStores();
            for (const QString &store : stores) {
                mgr.setCertStore(store);
                mgr.ListStoreCertificates();
            }
        } catch (const qv::Exception &) {
        }
    }
    return used;
}

std::optional<qint32> freeSerialFrom(qint32 serial, const QSet<qint64> &used)
{
    for (qint64 candidate = serial; candidate <= std::numeric_limits<qint32>::max(); ++candidate)
        if (!used.contains(candidate))
            return qint32(candidate);
    return std::nullopt;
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

bool hasWildcard(const QString &fileName)
{
    return fileName.contains(QLatin1Char('*')) || fileName.contains(QLatin1Char('?'));
}

QString exportFileName(const QString &subject, const QString &extension)
{
    // The component writes "CN=name, O=..." with a value holding a separator in quotes.
    static const QRegularExpression commonName(QStringLiteral("(?:^|[,+]\\s*)CN=(\"(?:[^\"\\\\]|\\\\.)*\"|[^,+]*)"));
    QString name = commonName.match(subject).captured(1).trimmed();
    if (name.startsWith(QLatin1Char('"')))
        name = name.mid(1, name.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\""));
    for (QChar &c : name)
        if (QStringLiteral("/\\*?:<>|\"").contains(c) || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QStringLiteral("Zertifikat"));
    return name + QLatin1Char('.') + extension;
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
