#pragma once
// A hover tooltip attached to one widget: shown `delay` milliseconds after the pointer enters it,
// in a borderless window below and right of the widget; leaving the widget or pressing any mouse
// button on it cancels a pending tip and hides a shown one. At most one tip per widget.

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QWidget;

namespace kelvora::gui {

class ToolTip : public QObject {
    Q_OBJECT
public:
    static constexpr int DEFAULT_DELAY_MS = 400;

    // Attaches to `widget` (and is owned by it); the widget's own event handling is untouched.
    ToolTip(QWidget* widget, QString text, int delay_ms = DEFAULT_DELAY_MS);
    ~ToolTip() override;

    QWidget* widget() const { return widget_; }
    const QString& text() const { return text_; }
    int delay() const { return delay_; }
    // The tip window while shown, else null.
    QLabel* tip_window() const { return tip_; }
    // The pending show timer, else null.
    QTimer* pending_timer() const { return timer_; }

    void schedule();
    void cancel();
    void show_tip();
    void hide_tip();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* widget_;
    QString text_;
    int delay_;
    QPointer<QLabel> tip_;
    QPointer<QTimer> timer_;
};

// The "?" info icon: a 22 by 22 round label with a tooltip holding `text`; its accessible name is
// the text. The caller places it.
QLabel* make_info_icon(QWidget* parent, const QString& text);

}  // namespace kelvora::gui
