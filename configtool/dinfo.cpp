#include "dinfo.h"

QDialog *DFInfo = nullptr;

QDialog *createAboutBox(QWidget *)
{
    return nullptr;
}
