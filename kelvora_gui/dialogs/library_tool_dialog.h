#pragma once
// What the two library tools (the lookup and the duplicate finder) share: the list of library
// folders with its summary and its "Add Folder" and "Clear" buttons, the status line, the report
// box, and one walk over the libraries at a time on a worker, whose report replaces the last one.
// A walk still running when the dialog goes is asked to stop and its report is dropped.

#include "kelvora/library_tools/library_scan.h"
#include "kelvora_gui/dialogs/dialog_support.h"
#include "kelvora_gui/prompter.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <vector>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace kelvora::gui {

class LibraryToolDialog : public QDialog {
    Q_OBJECT
public:
    ~LibraryToolDialog() override;

    const std::vector<LibraryFolder>& library_folders() const { return libraries_; }

    QLabel* folder_label = nullptr;
    QPushButton* add_folder_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QLabel* status_label = nullptr;
    QPlainTextEdit* results_text = nullptr;

    // The folder chooser; a folder not listed yet is appended and the summary refreshed.
    void add_folder();
    // Empties the list; the last report stays.
    void clear_folders();

protected:
    // A modal dialog of this title and size, placed over its parent when first shown.
    LibraryToolDialog(QWidget* parent, Prompter& prompter, const QString& title, int width, int height);

    // The folder panel: `label` in bold, the summary (read out by its text) and the two buttons,
    // inside margins of 8 by `vertical_margin`. `buttons` receives their row, for more buttons
    // after them.
    QFrame* make_folder_panel(const QString& label, int vertical_margin, QHBoxLayout*& buttons);
    // The next row of the dialog's column, with its margins; `stretch` 1 for the row that takes
    // the extra height.
    void add_row(QWidget* widget, int left, int top, int right, int bottom, int stretch = 0);
    // Makes the status line and the report box and adds them as the last two rows.
    void add_report_rows();

    // The widget that takes the keyboard focus when the dialog opens; null: the dialog itself.
    void set_first_focus(QWidget* widget) { first_focus_ = widget; }

    // A walk is running on the worker.
    bool busy() const { return busy_; }
    // False, after the "No Folders" warning with `message`, when no library folder is listed.
    bool have_folders(const QString& message);

    using Walk = std::function<LibraryReport(const std::vector<LibraryFolder>&, const std::atomic<bool>& stop)>;
    // Shows `busy_text` as the status, disables `trigger` and runs `walk` on a worker over a copy of
    // the folder list. Its report (or "Error: {why}" when the walk itself failed) then replaces the
    // text and the status, and `trigger` takes clicks again.
    void start_walk(QPushButton* trigger, const QString& busy_text, Walk walk);

    void showEvent(QShowEvent* event) override;

private:
    Prompter& prompter_;
    QVBoxLayout* column_ = nullptr;
    int width_;
    int height_;
    QWidget* first_focus_ = nullptr;
    std::vector<LibraryFolder> libraries_;
    bool busy_ = false;
    bool placed_ = false;
    // Last: goes first, so that no task delivers to a dialog whose members are gone.
    TaskGroup tasks_;
};

}  // namespace kelvora::gui
