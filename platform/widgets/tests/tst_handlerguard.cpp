/*
 * Checks qv::connectGuarded with both a member slot and a lambda. Whatever a guarded handler
 * throws is reported through the installed reporter, and the connection keeps working for the next
 * emit. A qv::RecordingReporter, installed by qv::ScopedReporter for the test's scope, collects
 * the messages. Each data row then compares their caption and text.
 */
#include "handlerguard.h"

#include "qvexception.h"
#include "reporting.h"

#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// A window's stand-in: a signal, and a private slot that does its work and then raises
// what the test gives it.
class Probe : public QObject
{
    Q_OBJECT
public:
    // The handler calls this after counting its run. Each data row puts a different thrower here.
    std::function<void()> raise;
    int runs = 0;

    // The signal's int is not passed on, because neither handler takes an argument.
    void connectSlot() { qv::connectGuarded(this, &Probe::fired, this, &Probe::failingSlot); }
    void connectLambda()
    {
        qv::connectGuarded(this, &Probe::fired, this, [this] {
            ++runs;
            raise();
        });
    }

signals:
    void fired(int value);

private slots:
    void failingSlot()
    {
        ++runs;
        raise();
    }
};
} // namespace

class TestHandlerGuard : public QObject
{
    Q_OBJECT

private slots:
    void errorOfAHandlerIsShownAndEndsIt_data()
    {
        QTest::addColumn<bool>("throughSlot");
        QTest::addColumn<std::function<void()>>("raise");
        QTest::addColumn<QStringList>("shown");

        // There is one thrower for each kind of outcome: a qv::Exception with user text, a
        // standard exception, a non-exception value, qv::Abort, and no throw.
        const std::function<void()> platformError = [] { throw qv::Exception(QStringLiteral("kaputt")); };
        const std::function<void()> otherError = [] { throw std::runtime_error("intern"); };
        const std::function<void()> unknown = [] { throw 42; };
        const std::function<void()> abort = [] { throw qv::Abort(); };
        const std::function<void()> none = [] {};
        for (const bool slot : {true, false}) {
            const char *kind = slot ? "slot" : "lambda";
            QTest::addRow("%s, platform error", kind) << slot << platformError << QStringList{"Fehler: kaputt"};
            // Only the platform's errors carry a text meant for the user.
            QTest::addRow("%s, other error", kind) << slot << otherError << QStringList{"Fehler: "};
            QTest::addRow("%s, unknown kind", kind) << slot << unknown << QStringList{"Fehler: "};
            QTest::addRow("%s, silent abort", kind) << slot << abort << QStringList{};
            QTest::addRow("%s, no error", kind) << slot << none << QStringList{};
        }
    }

    void errorOfAHandlerIsShownAndEndsIt()
    {
        QFETCH(bool, throughSlot);
        QFETCH(std::function<void()>, raise);
        QFETCH(QStringList, shown);

        qv::RecordingReporter reporter;
        const qv::ScopedReporter scope(&reporter);
        Probe probe;
        probe.raise = raise;
        if (throughSlot)
            probe.connectSlot();
        else
            probe.connectLambda();

        // Each emit runs the handler once; an error does not end the connection.
        emit probe.fired(1);
        emit probe.fired(2);
        QCOMPARE(probe.runs, 2);
        QStringList messages;
        for (const qv::RecordingReporter::Message &message : reporter.messages) {
            // Every message uses the error icon. Caption and text are joined as 'caption: text',
            // so 'Fehler: ' stands for an empty text.
            QCOMPARE(message.icon, qv::MsgIcon::Error);
            messages << message.caption + QStringLiteral(": ") + message.text;
        }
        // There were two emits, so each expected message appears twice.
        QCOMPARE(messages, shown + shown);
    }

    // The receiver bounds the connection. Once it is destroyed, the second emit runs nothing and
    // the count stays at 1.
    void connectionEndsWithTheReceiver()
    {
        Probe sender;
        int runs = 0;
        auto receiver = std::make_unique<QObject>();
        qv::connectGuarded(&sender, &Probe::fired, receiver.get(), [&runs] { ++runs; });
        emit sender.fired(1);
        receiver.reset();
        emit sender.fired(2);
        QCOMPARE(runs, 1);
    }
};

QTEST_GUILESS_MAIN(TestHandlerGuard)
#include "tst_handlerguard.moc"
