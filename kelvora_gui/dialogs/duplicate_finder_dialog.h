#pragma once
// The "Find Duplicates" dialog: shows and movies stored more than once across library folders,
// told by the title and year of each folder's name, with the video count and size of every copy
// and the space that removing all but the first would free. The scan runs on a worker; the dialog
// only reads the file system. Open it with exec().

#include "kelvora_gui/dialogs/dialog_support.h"
#include "kelvora_gui/dialogs/library_scan.h"
#include "kelvora_gui/prompter.h"

#include <QDialog>

#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kelvora::gui {

class DuplicateFinderDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialog_width = 800;
    static constexpr int dialog_height = 580;

    DuplicateFinderDialog(QWidget* parent, Prompter& prompter);
    ~DuplicateFinderDialog() override;

    const std::vector<LibraryFolder>& library_folders() const { return libraries_; }
    bool scanning() const { return scanning_; }

    QLabel* folder_label = nullptr;
    QPushButton* add_folder_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* scan_btn = nullptr;
    QLabel* status_label = nullptr;
    QPlainTextEdit* results_text = nullptr;

    void add_folder();
    void clear_folders();
    void scan();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Prompter& prompter_;
    std::vector<LibraryFolder> libraries_;
    bool scanning_ = false;
    bool placed_ = false;
    // Last: goes first, so that no task delivers to a dialog whose members are gone.
    TaskGroup tasks_;
};

}  // namespace kelvora::gui
