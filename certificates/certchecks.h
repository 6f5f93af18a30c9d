#pragma once

// The checks and conversions of Sigmora's windows, apart from any widget.

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

class TipwCertMgr;

namespace sigmora {

// A subject must begin with exactly "CN=" (letter case matters).
bool subjectStartsWithCN(const QString &subject);

// A serial number is a signed 32-bit integer written in decimal, with an optional sign
// and nothing else around it.
std::optional<qint32> toSerial(const QString &text);
// The same, raising the platform's conversion error for a text that is not one.
qint32 serialFromText(const QString &text);
// The serial after the given one, in decimal; raises the conversion error for a text
// that is not a serial, or for the largest serial, which has no successor.
QString nextSerial(const QString &text);

// "Signature" (1), "Key Exchange" (2), "Unknown: <type>" for anything else.
QString keyTypeText(int keyType);

// Typed answers go through the system's 8-bit code page and back before they are used.
QString throughCodePage(const QString &text);

// A chosen file name without an extension gets the default one.
QString withDefaultExtension(const QString &fileName, const QString &extension);

// The ten rows of a certificate's details: field name and the component's value.
QList<QPair<QString, QString>> certificateDetails(const TipwCertMgr &mgr);

} // namespace sigmora
