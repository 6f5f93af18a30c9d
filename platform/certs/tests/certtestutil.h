/*
 * Every test builds a StoreFolders first, which points the component at new scope folders through
 * two process-wide environment variables, then a TipwCertMgr, optionally watched by an EventLog
 * that records its list signals in the order they are emitted. openssl() runs the command line
 * with optional standard input, and the file helpers let tests write inputs and check modes and
 * contents.
 */
#pragma once

// Shared fixture of the certificate component's tests: throw-away store
// folders, the openssl command line as the independent checker, and the rows
// that the list events report.

#include "certmgr.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <sys/stat.h>

struct CertRow
{
    QString subject;
    QByteArray encoded;
    QString issuer;
    QString serial;
    bool hasKey = false;
};

struct KeyRow
{
    QString container;
    int type = 0;
    QString algorithm;
    int bits = 0;
};

// Collects every event of one component.
struct EventLog
{
    QStringList stores;
    QList<CertRow> certs;
    QList<KeyRow> keys;

    // The connections have no context object, so they last as long as mgr; the log must not be
    // destroyed while mgr can still emit.
    explicit EventLog(TipwCertMgr &mgr)
    {
        QObject::connect(&mgr, &TipwCertMgr::OnStoreList, [this](const QString &s) { stores << s; });
        QObject::connect(&mgr, &TipwCertMgr::OnCertList,
                         [this](const QString &s, const QByteArray &e, const QString &i, const QString &n, bool k) {
                             certs << CertRow{s, e, i, n, k};
                         });
        QObject::connect(&mgr, &TipwCertMgr::OnKeyList, [this](const QString &c, int t, const QString &a, int b) {
            keys << KeyRow{c, t, a, b};
        });
    }
    QStringList subjects() const
    {
        QStringList out;
        for (const CertRow &r : certs)
            out << r.subject;
        return out;
    }
    void clear() { stores.clear(), certs.clear(), keys.clear(); }
};

// Points the component at fresh user and machine folders.
struct StoreFolders
{
    QTemporaryDir tmp;
    QString user, machine;

    // The two folders are only named here, not created; the temporary directory and everything
    // under it is removed with the fixture.
    StoreFolders()
    {
        user = tmp.path() + "/user";
        machine = tmp.path() + "/machine";
        qputenv("QUORVALIS_CERTS_USER", user.toLocal8Bit());
        qputenv("QUORVALIS_CERTS_MACHINE", machine.toLocal8Bit());
    }
    QString path(const QString &name) const { return tmp.path() + '/' + name; }
};

struct OpensslResult
{
    int exitCode = -1;
    QByteArray output; // stdout and stderr
};

inline OpensslResult openssl(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    // Merged channels put openssl's error text into output, where failure messages show it.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    // If openssl does not start within ten seconds the result keeps exit code -1 and empty output.
    if (!p.waitForStarted(10000))
        return {};
    p.write(input);
    // Closing the write channel gives commands that read standard input their end of input.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

// The do-while wrapper lets the macro stand as one statement; QVERIFY2 returns from the calling
// test function on failure, so it fits only void test functions.
#define OPENSSL_OK(args)                                   \
    do {                                                   \
        const OpensslResult r_ = openssl(args);            \
        QVERIFY2(r_.exitCode == 0, r_.output.constData()); \
    } while (0)

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline int fileMode(const QString &path)
{
    struct stat st = {};
    // The mask keeps the permission bits and drops the file type, so a 0600 key file gives 384; -1
    // when stat fails.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Runs f and returns the code of the EIPWCore it raises, 0 if none.
inline int errorCode(const std::function<void()> &f, QString *message = nullptr)
{
    // Only EIPWCore is caught; any other exception passes through, and message is left as it was
    // when nothing is thrown.
    try {
        f();
    } catch (const EIPWCore &e) {
        if (message)
            *message = e.message();
        return e.code();
    }
    return 0;
}

// A self-signed certificate and key made by openssl (EC, quick to make).
inline bool opensslSelfSigned(const QString &subj, const QString &certPath, const QString &keyPath,
                              const QStringList &extra = {})
{
    // -nodes leaves the key unencrypted, the certificate is valid for two days, and extra
    // arguments are appended at the end.
    const OpensslResult r =
        openssl(QStringList{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                            "2", "-subj", subj, "-keyout", keyPath, "-out", certPath}
                + extra);
    if (r.exitCode != 0)
        qWarning("%s", r.output.constData());
    return r.exitCode == 0;
}
