#pragma once
// The window's look: Fusion style with a dark palette and the blue colour theme (window #242424,
// framed panels #2b2b2b, entries #343638 with a #565b5e border, text #dce4ee, buttons #1f6aa5
// with hover #144870, corner radius 6), plus the named colours that single controls override.

#include <QFont>
#include <QString>

class QApplication;
class QFrame;
class QPushButton;
class QWidget;

namespace kelvora::gui::theme {

inline constexpr const char* WINDOW_BG = "#242424";
inline constexpr const char* PANEL_BG = "#2b2b2b";
inline constexpr const char* NESTED_PANEL_BG = "#333333";
inline constexpr const char* ENTRY_BG = "#343638";
inline constexpr const char* ENTRY_BORDER = "#565b5e";
inline constexpr const char* TEXT = "#dce4ee";
inline constexpr const char* DISABLED_TEXT = "#6f7378";
// Every button, whatever its own colour, turns this grey while disabled (controls locked).
inline constexpr const char* DISABLED_BUTTON = "#3b3d3f";
inline constexpr const char* BUTTON = "#1f6aa5";
inline constexpr const char* BUTTON_HOVER = "#144870";
inline constexpr const char* TEXTBOX_BG = "#1d1e1e";

// Fusion style, dark palette and the application-wide style sheet. Call once, before any window.
void apply(QApplication& app);

// A button's own colour and hover colour (the hover stays the theme's when not given).
void set_button_colors(QPushButton* button, const QString& color, const QString& hover = BUTTON_HOVER);
// A label's text colour.
void set_text_color(QWidget* label, const QString& color);
// A framed panel (the theme's frame colour), a nested panel, or a plain (transparent) row.
void make_panel(QFrame* frame);
void make_nested_panel(QFrame* frame);
void make_plain(QFrame* frame);

// "Consolas" with the system's monospace font as the fall-back.
QFont mono_font(int point_size);
// "Segoe UI" with the default sans-serif as the fall-back.
QFont ui_font(int point_size, bool bold = false);
// The toolkit's default family at the given size.
QFont default_font(int point_size, bool bold = false);

}  // namespace kelvora::gui::theme
