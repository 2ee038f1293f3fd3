#pragma once
// The "Find Duplicates" dialog: shows and movies stored more than once across library folders,
// told by the title and year of each folder's name, with the video count and size of every copy
// and the space that removing all but the first would free. The scan runs on a worker; the dialog
// only reads the file system. Open it with exec().

#include "kelvora_gui/dialogs/library_tool_dialog.h"

class QPushButton;

namespace kelvora::gui {

class DuplicateFinderDialog : public LibraryToolDialog {
    Q_OBJECT
public:
    static constexpr int dialog_width = 800;
    static constexpr int dialog_height = 580;

    DuplicateFinderDialog(QWidget* parent, Prompter& prompter);
    ~DuplicateFinderDialog() override;

    bool scanning() const { return busy(); }

    QPushButton* scan_btn = nullptr;

    void scan();
};

}  // namespace kelvora::gui
