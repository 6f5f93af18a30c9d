#pragma once

// A stand-in for the main window as the telnet window sees it: the dock site PCClient
// with its page "Client" and the console settings controls of that page, which it hands
// the telnet window as the main window does.
#include "ltelnet.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

struct TelnetHost
{
    QWidget window;
    QTabWidget *PCClient = new QTabWidget(&window);
    QWidget *TSClient = new QWidget;
    QLineEdit *DBEdiServerTn = new QLineEdit(TSClient);
    QLineEdit *DBEdiPortTn = new QLineEdit(TSClient);
    QComboBox *DBCBEingabe = new QComboBox(TSClient);
    QLineEdit *DBEdiSendForExit = new QLineEdit(TSClient);
    TFLTelnet *telnet = nullptr;

    TelnetHost(const QString &host, int port, const QString &lineEnd = QStringLiteral("CR/LF"),
               const QString &exitText = QStringLiteral("q"))
    {
        window.setObjectName(QStringLiteral("MainForm"));
        PCClient->setObjectName(QStringLiteral("PCClient"));
        DBEdiServerTn->setObjectName(QStringLiteral("DBEdiServerTn"));
        DBEdiPortTn->setObjectName(QStringLiteral("DBEdiPortTn"));
        DBCBEingabe->setObjectName(QStringLiteral("DBCBEingabe"));
        DBEdiSendForExit->setObjectName(QStringLiteral("DBEdiSendForExit"));
        DBCBEingabe->setEditable(true);
        DBCBEingabe->addItems({QStringLiteral("CR/LF"), QStringLiteral("CR"), QStringLiteral("LF")});
        DBCBEingabe->setCurrentText(lineEnd);
        DBEdiServerTn->setText(host);
        DBEdiPortTn->setText(port > 0 ? QString::number(port) : QString());
        DBEdiSendForExit->setText(exitText);
        auto *form = new QFormLayout(TSClient);
        form->addRow(QStringLiteral("Server:"), DBEdiServerTn);
        form->addRow(QStringLiteral("Port:"), DBEdiPortTn);
        form->addRow(QStringLiteral("Eingabe:"), DBCBEingabe);
        form->addRow(QStringLiteral("Sende für Exit:"), DBEdiSendForExit);
        PCClient->addTab(TSClient, QStringLiteral("Client"));
        (new QVBoxLayout(&window))->addWidget(PCClient);
        window.resize(760, 480);

        // As the main window's FormCreate does it.
        telnet = new TFLTelnet(&window, [this] {
            return ConsoleSettings{DBEdiServerTn->text(), DBEdiPortTn->text(), DBCBEingabe->currentText(),
                                   DBEdiSendForExit->text()};
        });
        FLTelnet = telnet;
        telnet->dockIntoClientPage();
        PCClient->setCurrentWidget(telnet);
        window.show();
    }
};
