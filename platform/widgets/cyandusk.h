#pragma once

class QApplication;

namespace qv {

// Applies the bundled "Cyan Dusk" style sheet to the whole application.
void applyCyanDuskStyle(QApplication &application);
} // namespace qv
