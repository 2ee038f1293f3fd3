#pragma once
// Small pieces the three dialogs share: the placement over the main window, the named button
// colours and the report font. Their work off the main thread is a TaskGroup's (worker.h).

#include "kelvora_gui/worker.h"

#include <QFont>
#include <QLabel>
#include <QObject>
#include <QString>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace kelvora::gui {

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
