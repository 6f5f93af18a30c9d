#pragma once

#include <QDialog>
#include <QHash>
#include <QString>

#include <memory>

namespace Ui {
class TDFInfo;
}

// The version data of a program file, by the keys of a version resource
// (FileVersion, LegalCopyright, ...). VundKfg's own data are built into the program
// from the project's version.
class TVersionInfo
{
public:
    explicit TVersionInfo(const QString &fileName);
    // Raises qv::Exception for a key the data do not hold.
    QString value(const QString &key) const;

private:
    QString m_fileName;
    QHash<QString, QString> m_values;
};

// VundKfg's about box; frees itself when closed.
class TDFInfo : public QDialog
{
    Q_OBJECT
public:
    explicit TDFInfo(QWidget *Owner);
    // Only builds the window; the version text is not used.
    TDFInfo(QWidget *Owner, QString *Version);
    ~TDFInfo() override;

    void FormShow();
    void BBtnSchliessenClick();

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void build();

    std::unique_ptr<Ui::TDFInfo> m_ui;
    std::unique_ptr<TVersionInfo> fi;
};

extern TDFInfo *DFInfo;
