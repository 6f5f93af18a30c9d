// Command-line face of the codec for the cross-check with an independent LDAP
// decoder and encoder (crosscheck.py):
//   codec_tool bind|done <id>            answer bytes as hex
//   codec_tool entry <row line>          entry bytes as hex
//   codec_tool row <name> <value> ...    entry from a row given item by item
//   codec_tool search <hex>              decoded search request as JSON
//   codec_tool vundtext <hex>            key-value decoding as JSON
#include "zxLdapProz.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace {

int print(const QByteArray &text)
{
    std::fputs(text.constData(), stdout);
    std::fputs("\n", stdout);
    return 0;
}

int printJson(const QJsonObject &object)
{
    return print(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject decodeSearch(const QByteArray &message)
{
    TzxLDAP codec;
    QJsonObject result;
    try {
        result["messageId"] = codec.GetLdapMessageId(1, message);
        result["type"] = codec.GetLdapRequestType(1, message);
        TByteArray filterData = TByteArray::zeros(500);
        TByteArray attributeData = TByteArray::zeros(500);
        codec.DecodeSearchRequest(1, message, filterData, attributeData);
        result["filter"] = codec.ASNDecFilter(1, filterData).text();
        QStringList attributes;
        codec.ASNDecAttribute(1, attributeData, attributes);
        result["attributes"] = QJsonArray::fromStringList(attributes);
    } catch (const ELdapDecodeError &e) {
        result["error"] = QString::fromStdString(e.what());
    }
    return result;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    TzxLDAP codec;
    const QString &command = args.at(0);
    if (command == "bind")
        return print(codec.SendBindResponse(args.at(1).toInt()).toHex());
    if (command == "done")
        return print(codec.SendQueryResponseDone(args.at(1).toInt()).toHex());
    if (command == "entry")
        return print(codec.LDAPSendQueryResponse(args.at(1)).toHex());
    if (command == "row") {
        TLdapRow row;
        for (qsizetype i = 1; i + 1 < args.size(); i += 2)
            row.append({args.at(i), args.at(i + 1)});
        return print(codec.LDAPSendQueryResponse(row).toHex());
    }
    if (command == "search")
        return printJson(decodeSearch(QByteArray::fromHex(args.at(1).toLatin1())));
    if (command == "vundtext") {
        QStringList attributes;
        const TLdapFilter filter =
            codec.DecodeSearchRequestVundtext(1, QByteArray::fromHex(args.at(1).toLatin1()), attributes);
        return printJson({{"filter", filter.text()}, {"attributes", QJsonArray::fromStringList(attributes)}});
    }
    return 2;
}
