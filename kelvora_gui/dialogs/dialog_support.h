#pragma once
// Small pieces the three dialogs share: the placement over the main window, the named button
// colours and the report font. Their work off the main thread is a TaskGroup's (worker.h).

#include "kelvora_gui/worker.h"

#include <QFont>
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

// A framed panel in the theme's frame colour.
QFrame* make_panel(QWidget* parent);
// A label in bold in the default font.
QLabel* bold_label(const QString& text, QWidget* parent);
// A status or summary label: "#888888", 11 pixels, aligned left.
QLabel* grey_label(const QString& text, QWidget* parent);
// A button that the Return key of an entry never presses, at least `width` wide.
QPushButton* make_button(const QString& text, int width, QWidget* parent);
// The read-only report box of the library tools ("Results"): monospace 12, wrapped at words.
QPlainTextEdit* make_report_box(QWidget* parent);

}  // namespace kelvora::gui
