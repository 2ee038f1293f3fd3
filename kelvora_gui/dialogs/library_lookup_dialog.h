#pragma once
// The "Library Lookup" dialog: is a show or movie already in the library? The user adds library
// folders and types a title, some words of one, or an IMDb identifier; the folders directly inside
// each library folder are searched on a worker and reported in the result box. Only reads the
// file system. Open it with exec().

#include "kelvora_gui/dialogs/library_tool_dialog.h"

class QLineEdit;
class QPushButton;

namespace kelvora::gui {

class LibraryLookupDialog : public LibraryToolDialog {
    Q_OBJECT
public:
    static constexpr int dialog_width = 750;
    static constexpr int dialog_height = 560;

    LibraryLookupDialog(QWidget* parent, Prompter& prompter);
    ~LibraryLookupDialog() override;

    // A search is running on the worker.
    bool searching() const { return busy(); }

    QLineEdit* search_entry = nullptr;
    QPushButton* search_btn = nullptr;

    void search();
};

}  // namespace kelvora::gui
