// Malformed LDAP requests against the running VundSrv: every cut of a valid search,
// every wrong length, lengths of 2^31 and more, filters nested 10,000 deep, random
// bytes after valid headers and every operation tag. After each one the service
// still answers a telephone look-up on another connection, and at the end of each
// group no table but the traffic log has changed. Traffic log and all traces are on,
// so that their code meets the same bytes.
#include "robustsupport.h"
#include "tablelayouts.h"

#include "lookupwire.h"

#include <QtTest>

#include <random>

using qv::DbDatabase;

namespace {

QByteArray lookupRequest(int messageId = 7)
{
    return robust::bytes(lookupwire::telephoneLookup(messageId, robust::kPrefix));
}

// Where a TLV's length field sits in a message, found by walking the encoding.
struct LengthField
{
    qsizetype offset;  // of the length field
    qsizetype size;    // bytes of the length field
    qsizetype content; // the length it states
};

// Every TLV of a definite-length encoding, outermost first.
void collectLengths(const QByteArray &b, qsizetype from, qsizetype to, QList<LengthField> &out)
{
    qsizetype i = from;
    while (i < to) {
        const quint8 tag = quint8(b[i]);
        const qsizetype lengthAt = i + 1;
        qsizetype length = quint8(b[lengthAt]);
        qsizetype lengthSize = 1;
        if (length & 0x80) {
            lengthSize = 1 + (length & 0x7f);
            length = 0;
            for (qsizetype k = 1; k < lengthSize; ++k)
                length = (length << 8) | quint8(b[lengthAt + k]);
        }
        out << LengthField{lengthAt, lengthSize, length};
        const qsizetype contentAt = lengthAt + lengthSize;
        if (tag & 0x20)
            collectLengths(b, contentAt, contentAt + length, out);
        i = contentAt + length;
    }
}

QByteArray withLength(const QByteArray &message, const LengthField &field, const QByteArray &lengthBytes)
{
    QByteArray copy = message;
    copy.replace(field.offset, field.size, lengthBytes);
    return copy;
}

QByteArray hex(const QByteArray &b)
{
    return b.size() > 40 ? b.left(40).toHex(' ') + " ..." : b.toHex(' ');
}
}

class TestMalformedRequests : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;
    TestClient console;
    QString tablesBefore;
    int replayed = 0;

    // Sends the bytes as one piece on a new connection, which stays open while a
    // look-up goes over another one; then the connection is dropped.
    bool replay(const QByteArray &bytes, QString &failure)
    {
        robust::RawConnection bad;
        if (!bad.open(srv->ldapPort())) {
            failure = QStringLiteral("cannot connect");
            return false;
        }
        bad.send(bytes); // the service may close early; that is its right
        QString why;
        const bool answered = robust::lookupAnswered(srv->ldapPort(), &why);
        bad.close();
        if (++replayed % 64 == 0)
            drainConsole();
        if (!answered) {
            failure = QStringLiteral("no look-up answer after %1: %2 (VundSrv %3)")
                          .arg(QString::fromLatin1(hex(bytes)), why,
                               srv->process().state() == QProcess::Running ? "runs" : "has ended");
            return false;
        }
        return true;
    }

    void drainConsole()
    {
        console.readUntil("\x01\x02\x03", 1);
        console.take(int(console.buffered().size()));
    }

private slots:
    void initTestCase()
    {
        srv = std::make_unique<VundSrvRunner>(DbDatabase::Engine::SQLite);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        QVERIFY2(robust::fillSampleDirectory(*srv), qPrintable(srv->errorText()));
        QVERIFY(srv->setField(QLatin1String(configdb::kMLinkLdap), QLatin1String(configdb::field::kLog),
                              QStringLiteral("T")));
        QVERIFY2(srv->start(), srv->standardError().constData());
        QVERIFY(console.connectTo(srv->consolePort()));
        console.readUntil("9. - Quit\n\r\r\n");
        for (const char *trace : {"2", "3", "4"}) {
            console.send(trace);
            console.readUntil("]Trace");
        }
        drainConsole();
        QString why;
        QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why), qPrintable(why));
        tablesBefore = robust::tablesExceptTraffic(*srv);
        QVERIFY(tablesBefore.contains(QStringLiteral("stamm|")));
    }

    void cleanup()
    {
        drainConsole();
        QCOMPARE(robust::tablesExceptTraffic(*srv), tablesBefore);
    }

    void cleanupTestCase()
    {
        QVERIFY(robust::trafficRowCount(*srv) > replayed); // the log went on being written
        console.close();
        QCOMPARE(srv->stop(), 0);
    }

    void everyCutOfASearch()
    {
        const QByteArray full = lookupRequest();
        for (qsizetype n = 1; n < full.size(); ++n) {
            QString failure;
            QVERIFY2(replay(full.left(n), failure), qPrintable(failure));
        }
        // A cut-off bind as well, the first message of every telephone.
        const QByteArray bind = robust::bytes(lookupwire::bindRequest(1));
        for (qsizetype n = 1; n < bind.size(); ++n) {
            QString failure;
            QVERIFY2(replay(bind.left(n), failure), qPrintable(failure));
        }
    }

    void everyWrongLength()
    {
        const QByteArray full = lookupRequest();
        QList<LengthField> fields;
        collectLengths(full, 0, full.size(), fields);
        QVERIFY(fields.size() > 20);
        for (const LengthField &f : std::as_const(fields)) {
            QList<QByteArray> wrong;
            for (int v = 0; v < 0x80; ++v)
                if (v != f.content)
                    wrong << QByteArray(1, char(v));
            // Long forms: indefinite, a long form of the wrong value, one cut short,
            // one too long to be a length at all.
            wrong << QByteArray("\x80", 1) << QByteArray("\x81\x00", 2) << QByteArray(1, '\x81') + char(f.content + 1)
                  << QByteArray("\x82\xff\xff", 3) << QByteArray("\x82", 1) << QByteArray("\x85\x01\x02\x03\x04\x05", 6)
                  << QByteArray("\xff", 1);
            for (const QByteArray &length : std::as_const(wrong)) {
                QString failure;
                QVERIFY2(replay(withLength(full, f, length), failure), qPrintable(failure));
            }
        }
    }

    void lengthsOf2To31AndMore()
    {
        const QByteArray full = lookupRequest();
        QList<LengthField> fields;
        collectLengths(full, 0, full.size(), fields);
        const QList<QByteArray> huge{QByteArray("\x84\x80\x00\x00\x00", 5), QByteArray("\x84\x7f\xff\xff\xff", 5),
                                     QByteArray("\x84\xff\xff\xff\xff", 5),
                                     QByteArray("\x88\x80\x00\x00\x00\x00\x00\x00\x00", 9),
                                     QByteArray("\x88\xff\xff\xff\xff\xff\xff\xff\xff", 9)};
        for (const LengthField &f : std::as_const(fields)) {
            for (const QByteArray &length : huge) {
                QString failure;
                QVERIFY2(replay(withLength(full, f, length), failure), qPrintable(failure));
            }
        }
        // A message id of 2^31 and a negative one.
        for (const QByteArray &id :
             {QByteArray("\x02\x05\x00\x80\x00\x00\x00", 7), QByteArray("\x02\x04\x80\x00\x00\x00", 6),
              QByteArray("\x02\x09\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 11)}) {
            QByteArray m = full;
            m.replace(fields[1].offset - 1, 3, id);
            m[1] = char(m.size() - 2);
            QString failure;
            QVERIFY2(replay(m, failure), qPrintable(failure));
        }
    }

    void nesting10000Deep()
    {
        using namespace lookupwire;
        for (const unsigned char kind : {0xA0, 0xA1, 0xA2}) { // and, or, not
            Bytes filter = prefixFilter("sn", robust::kPrefix);
            for (int depth = 0; depth < 10000; ++depth)
                filter = tlv(kind, filter);
            QString failure;
            QVERIFY2(replay(robust::bytes(searchRequest(9, filter, {"sn", "givenName", "telephoneNumber"})), failure),
                     qPrintable(failure));
        }
        // 10,000 nested elements whose innermost content is missing.
        Bytes open;
        for (int depth = 0; depth < 10000; ++depth)
            open += "\xa0\x84\x7f\xff\xff\xff";
        QString failure;
        QVERIFY2(replay(robust::bytes(searchRequest(9, open, {"sn"})), failure), qPrintable(failure));
    }

    void randomBytesAfterValidHeaders()
    {
        using namespace lookupwire;
        std::mt19937 random(20240607);
        const Bytes searchHead = tlv(0x04, "") + integer(0x0A, 2) + integer(0x0A, 0) + integer(0x02, 0)
                                 + integer(0x02, 0) + tlv(0x01, Bytes(1, '\0'));
        for (int round = 0; round < 120; ++round) {
            Bytes noise(random() % 300, '\0');
            for (char &c : noise)
                c = char(random());
            const QList<Bytes> messages{
                message(11, tlv(SearchRequest, searchHead + noise)), // a search whose filter is noise
                message(11, tlv(SearchRequest, noise)),              // a search of noise
                message(11, tlv(BindRequest, noise)),                // a bind of noise
                tlv(0x30, integer(0x02, 11) + noise),                // an operation of noise
            };
            for (const Bytes &m : messages) {
                QString failure;
                QVERIFY2(replay(robust::bytes(m), failure), qPrintable(failure));
            }
        }
    }

    void everyOperationTag()
    {
        using namespace lookupwire;
        const QByteArray search = lookupRequest(13);
        // The search's own body, after message header (30 L 02 01 0D) and its tag and length.
        const Bytes body = search.mid(7).toStdString();
        for (int tag = 0; tag < 256; ++tag) {
            for (const Bytes &m : {message(13, tlv(static_cast<unsigned char>(tag), "")),
                                   message(13, tlv(static_cast<unsigned char>(tag), body))}) {
                QString failure;
                QVERIFY2(replay(robust::bytes(m), failure),
                         qPrintable(QStringLiteral("tag %1: ").arg(tag, 2, 16) + failure));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestMalformedRequests)
#include "tst_malformed.moc"
