#pragma once

namespace qv {

// German texts for Qt's own dialogs, menus and buttons (locale 1031): installs the
// installed Qt translation and makes German the default locale. Returns false when no
// German Qt translation is installed; the own texts of the windows are German anyway.
bool installGermanQtTexts();
} // namespace qv
