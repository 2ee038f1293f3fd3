#pragma once
// Small pieces the three dialogs share: work on a worker thread that reports back to the dialog's
// thread, the placement over the main window, the named button colours and the report font.

#include "kelvora_gui/worker.h"

#include <QFont>
#include <QLabel>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace kelvora::gui {

// Runs work on its own thread and delivers the result to `owner`'s thread through its event
// loop. When the owner goes away first, the work is asked to stop (the flag it receives) and its
// result is dropped: nothing is ever delivered to a destroyed dialog.
class BackgroundWork {
public:
    explicit BackgroundWork(QObject* owner);
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    template <typename Result>
    void start(std::function<Result(const std::atomic<bool>& stop)> work, std::function<void(Result)> done) {
        std::shared_ptr<State> state = state_;
        std::thread([state, work = std::move(work), done = std::move(done)] {
            std::shared_ptr<Result> result;
            try {
                result = std::make_shared<Result>(work(state->stop));
            } catch (...) {
                return;
            }
            std::lock_guard lock(state->mutex);
            if (!state->owner) return;
            post_to_main_thread(state->owner, [done, result] { done(std::move(*result)); });
        }).detach();
    }

private:
    struct State {
        std::mutex mutex;
        QObject* owner = nullptr;
        std::atomic<bool> stop{false};
    };
    std::shared_ptr<State> state_;
};

// Moves the dialog's top-left corner to the centre of its parent's area: parent's screen position
// plus half the difference of the sizes (halves rounded down); with `clamp_at_zero`, a negative
// coordinate becomes 0.
void place_over_parent(QWidget* dialog, int width, int height, bool clamp_at_zero);

// A button in a named colour, with its hover colour (empty: the theme's), optionally bold.
void paint_button(QPushButton* button, const QString& colour, const QString& hover = QString(), bool bold = false);

// "Consolas" at the given size, falling back to the system's monospace family. Sizes are pixels,
// as are all the dialogs' font sizes (11 for grey labels, 12 for the reports).
QFont monospace_font(int pixel_size);

// A one-line label that never widens its window: text longer than the label's width is shown
// shortened with "…" (in the middle by default, which keeps both ends of a path), and the whole
// text is then its tooltip. text() and the accessible name stay the whole text.
class ElidingLabel : public QLabel {
public:
    explicit ElidingLabel(const QString& text, QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideMiddle);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    // The text as painted at the current width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_;
};

// A framed panel in the theme's frame colour.
QFrame* make_panel(QWidget* parent);
// A label in bold in the default font.
QLabel* bold_label(const QString& text, QWidget* parent);
// A status or summary label: "#888888", 11 pixels, aligned left; a long text is shortened in the
// middle rather than widening the dialog.
QLabel* grey_label(const QString& text, QWidget* parent);
// A button that the Return key of an entry never presses, at least `width` wide.
QPushButton* make_button(const QString& text, int width, QWidget* parent);
// The read-only report box of the library tools ("Results"): monospace 12, wrapped at words.
QPlainTextEdit* make_report_box(QWidget* parent);

}  // namespace kelvora::gui
