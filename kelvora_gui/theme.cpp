/*
 * Sets up the application's whole look. apply registers the bundled resources, switches to the
 * Fusion style, installs a dark palette and then the application-wide style sheet. That sheet
 * picks frame colours through the "kelvoraPanel" dynamic property, which make_panel,
 * make_nested_panel and make_plain set on single frames. set_button_colors and set_text_color give
 * single widgets style sheets of their own that override the shared one. The font helpers build
 * fonts from ordered family lists, so a missing family falls through to the next.
 */
#include "kelvora_gui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>

// The library is static: its resources are registered by hand, or the linker may leave them out.
static void init_theme_resources() { Q_INIT_RESOURCE(resources); }

namespace kelvora::gui::theme {

namespace {

// Holds ten placeholders, but a single multi-argument QString::arg call takes at most nine
// strings. The first call fills %1 to %9, every occurrence of each. The second .arg then replaces
// the lowest marker still left, which is %10 (TEXTBOX_BG).
QString style_sheet() {
    return QStringLiteral(R"(
QWidget { color: %1; }
QMainWindow, QDialog { background: %2; }
QFrame[kelvoraPanel="panel"] { background: %3; border-radius: 6px; }
QFrame[kelvoraPanel="nested"] { background: %4; border-radius: 6px; }
QFrame[kelvoraPanel="plain"] { background: transparent; }
QLabel { background: transparent; }
QPushButton {
    background: %5; color: #dce4ee; border: none; border-radius: 6px;
    padding: 4px 8px; min-height: 20px;
}
QPushButton:hover { background: %6; }
QPushButton:disabled { background: #3b3d3f; color: %7; }
QLineEdit {
    background: %8; color: %1; border: 2px solid %9; border-radius: 6px;
    padding: 2px 6px; min-height: 20px; selection-background-color: %5;
}
QLineEdit:disabled { color: %7; background: #2a2b2c; border-color: #3e4244; }
QComboBox {
    background: %5; color: %1; border: none; border-radius: 6px;
    padding: 2px 8px; min-height: 22px;
}
QComboBox:hover { background: %6; }
QComboBox:disabled { color: %7; background: #3b3d3f; }
QComboBox QAbstractItemView { background: %3; color: %1; border: 1px solid %9;
    selection-background-color: %5; outline: none; }
QCheckBox, QRadioButton { background: transparent; spacing: 6px; }
QCheckBox:disabled, QRadioButton:disabled { color: %7; }
QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid #949a9f; border-radius: 5px; background: %8; }
QCheckBox::indicator:checked { background: %5; border-color: %5; image: url(:/kelvora/check.png); }
QCheckBox::indicator:disabled { border-color: #5a5e62; background: #2a2b2c; }
QCheckBox::indicator:checked:disabled { background: #3a4a5a; border-color: #3a4a5a; }
QRadioButton::indicator { width: 14px; height: 14px; border: 2px solid #949a9f; border-radius: 9px; background: %8; }
QRadioButton::indicator:checked { border: 5px solid %5; width: 8px; height: 8px; background: %1; }
QPlainTextEdit, QTextEdit {
    background: %10; color: %1; border: 1px solid %3; border-radius: 6px;
    selection-background-color: %5;
}
QTreeView { background: %10; alternate-background-color: #252627; color: %1; border: 1px solid %3; border-radius: 6px;
    selection-background-color: #2d4a63; selection-color: %1; outline: none; }
QHeaderView { background: %3; border: none; }
QHeaderView::section { background: %3; color: %1; border: none; padding: 2px 4px 6px 4px; }
QProgressBar { background: #4a4d50; border: none; border-radius: 4px; }
QProgressBar::chunk { background: %5; border-radius: 4px; }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 12px; margin: 2px; }
QScrollBar::handle { background: #555555; border-radius: 4px; min-height: 20px; min-width: 20px; }
QScrollBar::handle:hover { background: #777777; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QMenu { background: %3; color: %1; border: 1px solid %9; }
QMenu::item:selected { background: %5; }
QToolTip { background: #333333; color: #eeeeee; border: 1px solid #000000; }
)")
        .arg(TEXT, WINDOW_BG, PANEL_BG, NESTED_PANEL_BG, BUTTON, BUTTON_HOVER, DISABLED_TEXT, ENTRY_BG, ENTRY_BORDER)
        .arg(TEXTBOX_BG);
}

// The style sheet's QFrame[kelvoraPanel="..."] selectors match this property. Without
// WA_StyledBackground a plain frame does not paint the sheet's background. NoFrame removes the
// frame's own drawn border, so only the rounded background shows.
void set_panel_kind(QFrame* frame, const char* kind) {
    frame->setProperty("kelvoraPanel", QString::fromLatin1(kind));
    frame->setFrameShape(QFrame::NoFrame);
    frame->setAttribute(Qt::WA_StyledBackground, true);
}

}  // namespace

// Order matters here: the resources are registered before the sheet's check-box image
// url(:/kelvora/check.png) is used. The palette covers whatever the sheet leaves unstyled, and the
// sheet is set last, over both.
void apply(QApplication& app) {
    init_theme_resources();
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor window(WINDOW_BG), panel(PANEL_BG), text(TEXT), base(TEXTBOX_BG), button(BUTTON), dim(DISABLED_TEXT);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, panel);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor("#ffffff"));
    p.setColor(QPalette::Highlight, button);
    p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    p.setColor(QPalette::ToolTipBase, QColor("#333333"));
    p.setColor(QPalette::ToolTipText, QColor("#eeeeee"));
    p.setColor(QPalette::PlaceholderText, QColor("#858585"));
    p.setColor(QPalette::Link, QColor("#5dade2"));
    // setColor without a group sets every colour group. This loop then overrides only the Disabled
    // group for the three text roles, so disabled text turns dim while the other roles keep their
    // colours.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, dim);
    }
    app.setPalette(p);

    app.setStyleSheet(style_sheet());
}

// A widget's own style sheet takes precedence over the application's, whatever the selector
// specificity. Without the disabled rule repeated here, this widget's background would also apply
// while disabled. This call replaces any sheet the button had before.
void set_button_colors(QPushButton* button, const QString& color, const QString& hover) {
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; } QPushButton:hover { background: %2; }"
                                         " QPushButton:disabled { background: %3; color: %4; }")
                              .arg(color, hover, QLatin1String(DISABLED_BUTTON), QLatin1String(DISABLED_TEXT)));
}

// Replaces the widget's whole style sheet. The transparent background is restated so the label
// stays see-through over panels.
void set_text_color(QWidget* label, const QString& color) {
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
}

void make_panel(QFrame* frame) { set_panel_kind(frame, "panel"); }
void make_nested_panel(QFrame* frame) { set_panel_kind(frame, "nested"); }
void make_plain(QFrame* frame) { set_panel_kind(frame, "plain"); }

// Families are tried in the listed order. The style hint and fixed pitch steer font matching
// towards a monospace face if none of them is installed.
QFont mono_font(int point_size) {
    QFont font;
    font.setFamilies({QStringLiteral("Consolas"), QFontDatabase::systemFont(QFontDatabase::FixedFont).family(),
                      QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSize(point_size);
    return font;
}

QFont ui_font(int point_size, bool bold) {
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(),
                      QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

// Starts from the application font, so the family is whatever the platform or the application set,
// and only the size and weight change.
QFont default_font(int point_size, bool bold) {
    QFont font = QApplication::font();
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

}  // namespace kelvora::gui::theme
