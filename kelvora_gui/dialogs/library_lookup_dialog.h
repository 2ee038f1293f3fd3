#pragma once
// The "Library Lookup" dialog: is a show or movie already in the library? The user adds library
// folders and types a title, some words of one, or an IMDb identifier; the folders directly inside
// each library folder are searched on a worker and reported in the result box. Only reads the
// file system. Open it with exec().

#include "kelvora_gui/dialogs/dialog_support.h"
#include "kelvora_gui/dialogs/library_scan.h"
#include "kelvora_gui/prompter.h"

#include <QDialog>

#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kelvora::gui {

class LibraryLookupDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialog_width = 750;
    static constexpr int dialog_height = 560;

    LibraryLookupDialog(QWidget* parent, Prompter& prompter);
    ~LibraryLookupDialog() override;

    const std::vector<LibraryFolder>& library_folders() const { return libraries_; }
    // A search is running on the worker.
    bool searching() const { return searching_; }

    QLineEdit* search_entry = nullptr;
    QPushButton* search_btn = nullptr;
    QLabel* folder_label = nullptr;
    QPushButton* add_folder_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QLabel* status_label = nullptr;
    QPlainTextEdit* results_text = nullptr;

    void add_folder();
    void clear_folders();
    void search();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Prompter& prompter_;
    std::vector<LibraryFolder> libraries_;
    bool searching_ = false;
    bool placed_ = false;
    // Last: goes first, so that no task delivers to a dialog whose members are gone.
    TaskGroup tasks_;
};

}  // namespace kelvora::gui
