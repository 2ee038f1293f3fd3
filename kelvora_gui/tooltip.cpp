/*
 * Shows a tooltip in its own window after a hover delay. The filter on the watched widget turns
 * Enter into schedule, which starts a single-shot timer whose timeout calls show_tip. Leave,
 * presses and Hide call cancel, which drops the timer and closes the window. The timer and the tip
 * are held through QPointer, so each reads null once its object is deleted.
 */
#include "kelvora_gui/tooltip.h"

#include "kelvora_gui/theme.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace kelvora::gui {

ToolTip::ToolTip(QWidget* widget, QString text, int delay_ms)
    : QObject(widget), widget_(widget), text_(std::move(text)), delay_(delay_ms) {
    widget_->installEventFilter(this);
}

// The tip window has no parent, so it would outlive this object unless it is closed here.
ToolTip::~ToolTip() { cancel(); }

bool ToolTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
            case QEvent::Enter:
                schedule();
                break;
            case QEvent::Leave:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::Hide:
                cancel();
                break;
            default:
                break;
        }
    }
    return false;  // the widget still gets every event
}

// Cancelling first means re-entering restarts the delay and leaves at most one pending timer.
void ToolTip::schedule() {
    cancel();
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &ToolTip::show_tip);
    timer_->start(delay_);
}

void ToolTip::cancel() {
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
    hide_tip();
}

// The timer has fired and is discarded. The tip_ check keeps a second window from opening while
// one is shown.
void ToolTip::show_tip() {
    if (timer_) {
        timer_->deleteLater();
        timer_ = nullptr;
    }
    if (tip_) return;
    // No parent makes this a top-level window, placed in global coordinates. WA_DeleteOnClose lets
    // hide_tip's close free it.
    auto* tip = new QLabel(text_, nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    tip->setAttribute(Qt::WA_DeleteOnClose);
    tip->setAttribute(Qt::WA_ShowWithoutActivating);
    tip->setObjectName(QStringLiteral("kelvoraToolTip"));
    tip->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    tip->setFont(theme::ui_font(10));
    tip->setStyleSheet(
        QStringLiteral("QLabel { background: #333333; color: #eeeeee; border: 1px solid #000000; padding: 4px 8px; }"));
    // Lines wrap at 350 px of text: a shorter text keeps one line, a longer one fills 350 px
    // wide (a word-wrapping label left alone picks a narrow column of its own).
    tip->ensurePolished();
    constexpr int WRAP_WIDTH = 350;
    // 8 px padding plus 1 px border on each side: 2 × 8 + 2 = 18, so a wrapped tip is 368 px wide.
    const int frame = 2 * 8 + 2;  // padding and border, left and right
    if (tip->fontMetrics().horizontalAdvance(text_) > WRAP_WIDTH) {
        tip->setWordWrap(true);
        tip->setFixedWidth(WRAP_WIDTH + frame);
        tip->setFixedHeight(tip->heightForWidth(WRAP_WIDTH + frame));
    } else {
        tip->adjustSize();
    }
    // The top-left corner goes 20 px right of the widget's left edge and 5 px below its bottom
    // edge.
    const QPoint origin = widget_->mapToGlobal(QPoint(0, 0));
    tip->move(origin.x() + 20, origin.y() + widget_->height() + 5);
    tip->show();
    tip_ = tip;
}

void ToolTip::hide_tip() {
    if (tip_) {
        tip_->close();  // deletes it
        tip_ = nullptr;
    }
}

QLabel* make_info_icon(QWidget* parent, const QString& text) {
    auto* icon = new QLabel(QStringLiteral("?"), parent);
    icon->setFixedSize(22, 22);
    icon->setAlignment(Qt::AlignCenter);
    icon->setFont(theme::default_font(12, true));
    icon->setStyleSheet(QStringLiteral("QLabel { background: #555555; color: #ffffff; border-radius: 11px; }"));
    icon->setAccessibleName(text);
    // The ToolTip's QObject parent is the icon, so it is deleted along with the icon.
    new ToolTip(icon, text);
    return icon;
}

}  // namespace kelvora::gui
