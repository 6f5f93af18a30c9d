#pragma once

class QDialog;
class QWidget;

// The about box while it is shown; it clears this pointer when it closes.
extern QDialog *DFInfo;

// Creates the about box owned by `owner`; nullptr while the program has none.
QDialog *createAboutBox(QWidget *owner);
