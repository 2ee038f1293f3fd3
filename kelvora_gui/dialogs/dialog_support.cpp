/*
 * Builds the shared look and placement of the dialogs. Free functions make or style widgets
 * (panels, labels, buttons, the report box), parent them to the given widget and return them.
 * ElidingLabel paints its own text, shortened to its current width, and updates its tooltip while
 * painting. No state is kept between calls beyond each label's elide mode.
 */
#include "kelvora_gui/dialogs/dialog_support.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextOption>
#include <QWidget>

namespace kelvora::gui {

namespace {
// Halves, rounding toward negative infinity where plain division truncates toward zero: 7 gives 3,
// and -7 gives -((7 + 1) / 2) = -4 rather than -3.
int floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }
}  // namespace

void place_over_parent(QWidget* dialog, int width, int height, bool clamp_at_zero) {
    QWidget* parent = dialog->parentWidget();
    // A dialog without a parent is not moved.
    if (!parent) return;
    const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
    // Example: the parent is at screen x 100 and 800 wide, and the dialog is 900 wide, so x = 100
    // + floor_half(-100) = 100 - 50 = 50.
    int x = origin.x() + floor_half(parent->width() - width);
    int y = origin.y() + floor_half(parent->height() - height);
    // A dialog larger than a parent near the left or top of the global coordinate space would get
    // a negative corner, and this pins that corner to 0.
    if (clamp_at_zero) {
        x = std::max(x, 0);
        y = std::max(y, 0);
    }
    dialog->move(x, y);
}

void paint_button(QPushButton* button, const QString& colour, const QString& hover, bool bold) {
    // An empty `hover` is replaced by the fixed colour #144870.
    const QString hover_colour = hover.isEmpty() ? QStringLiteral("#144870") : hover;
    // %3 is either the bold declaration or nothing. The :disabled rule greys the text of a
    // disabled button, as when start_walk disables its trigger.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: #dce4ee; border: none;"
                                         " border-radius: 6px; padding: 4px 8px; %3 }"
                                         " QPushButton:hover { background-color: %2; }"
                                         " QPushButton:disabled { color: #8a8f94; }")
                              .arg(colour, hover_colour, bold ? QStringLiteral("font-weight: bold;") : QString()));
    if (bold) {
        // The button measures its text in its own font: bold there too, or a bold text is cut off.
        QFont font = button->font();
        font.setBold(true);
        button->setFont(font);
    }
}

QFont monospace_font(int pixel_size) {
    QFont font(QStringLiteral("Consolas"));
    font.setPixelSize(pixel_size);
    font.setStyleHint(QFont::Monospace);
    // setFamilies replaces the constructor's single family with an ordered list. The Monospace
    // style hint lets font matching fall back to a fixed-width face when none of the listed
    // families is installed.
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    return font;
}

QFrame* make_panel(QWidget* parent) {
    auto* frame = new QFrame(parent);
    // The object name limits the style sheet rule to this frame, so child widgets do not take on
    // its background and radius.
    frame->setObjectName(QStringLiteral("panel"));
    frame->setAttribute(Qt::WA_StyledBackground, true);
    frame->setStyleSheet(QStringLiteral("QFrame#panel { background-color: #2b2b2b; border-radius: 6px; }"));
    return frame;
}

QLabel* bold_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// An Ignored horizontal policy lets the layout make the label narrower than its text. Plain text
// without wrapping keeps the text to one line that elidedText can measure.
ElidingLabel::ElidingLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(text, parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The minimum width is whatever three "M" characters and an ellipsis measure in the label's font.
QSize ElidingLabel::minimumSizeHint() const {
    // Room for a few characters; the rest of the width comes from the layout.
    return {fontMetrics().horizontalAdvance(QStringLiteral("MMM\u2026")), QLabel::minimumSizeHint().height()};
}

// The preferred width is capped at 400 pixels, so a long path does not ask the layout for a wide
// dialog.
QSize ElidingLabel::sizeHint() const {
    const QSize full = QLabel::sizeHint();
    return {std::min(full.width(), 400), full.height()};
}

QString ElidingLabel::shown_text() const { return fontMetrics().elidedText(text(), mode_, contentsRect().width()); }

// Replaces QLabel's painting with the elided text. The tooltip holds the whole text only while it
// is shortened, and it is set only when it changes, so repaints do not keep resetting it.
void ElidingLabel::paintEvent(QPaintEvent*) {
    const QString shown = shown_text();
    const QString tip = shown == text() ? QString() : text();
    if (toolTip() != tip) setToolTip(tip);
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

// The label is returned as a QLabel pointer, so a caller needs a cast to reach shown_text().
QLabel* grey_label(const QString& text, QWidget* parent) {
    auto* label = new ElidingLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: #888888;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QPushButton* make_button(const QString& text, int width, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    if (width > 0) button->setMinimumWidth(width);
    // A QDialog presses its default or autodefault button when Return is pressed in a line edit.
    // Clearing both flags keeps every button made here out of that.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QPlainTextEdit* make_report_box(QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    // start_walk lifts the read-only flag only while it replaces the text.
    box->setReadOnly(true);
    box->setFont(monospace_font(12));
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WordWrap);
    box->setAccessibleName(QStringLiteral("Results"));
    return box;
}

}  // namespace kelvora::gui
