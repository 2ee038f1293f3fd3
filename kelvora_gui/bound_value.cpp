#include "kelvora_gui/bound_value.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>

namespace kelvora::gui {

namespace {
// Marks the extra entry that shows a value outside an option menu's choices.
constexpr int FOREIGN_ROLE = Qt::UserRole + 41;

// Set on a menu while it is being brought to its value: its intermediate states are not choices.
constexpr const char* SYNCING = "kelvoraSyncing";

void show_in_menu(QComboBox* menu, const QString& value) {
    menu->setProperty(SYNCING, true);
    // Drop an extra entry left by an earlier foreign value.
    for (int i = menu->count() - 1; i >= 0; --i) {
        if (menu->itemData(i, FOREIGN_ROLE).toBool() && menu->itemText(i) != value) menu->removeItem(i);
    }
    int index = menu->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        menu->addItem(value);
        index = menu->count() - 1;
        menu->setItemData(index, true, FOREIGN_ROLE);
    }
    if (menu->currentIndex() != index) menu->setCurrentIndex(index);
    menu->setProperty(SYNCING, false);
}
}  // namespace

void bind(BoundText& var, QLineEdit* entry) {
    QPointer<QLineEdit> guard(entry);
    entry->setText(var.get());
    var.subscribe(
        [guard](const QString& value) {
            if (guard && guard->text() != value) guard->setText(value);
        },
        entry);
    // Any change of the text, whoever makes it (typing, paste, an assistive tool, code), reaches
    // the value; the value's own echo stops at the equality test above.
    QObject::connect(entry, &QLineEdit::textChanged, entry, [&var](const QString& text) {
        if (var.get() != text) var.set(text);
    });
}

void bind(BoundText& var, QComboBox* menu) {
    QPointer<QComboBox> guard(menu);
    show_in_menu(menu, var.get());
    var.subscribe(
        [guard](const QString& value) {
            if (guard) show_in_menu(guard, value);
        },
        menu);
    // The user's choice, and a choice made by an assistive tool or by code, write back.
    QObject::connect(menu, &QComboBox::activated, menu, [&var, menu](int index) { var.set(menu->itemText(index)); });
    QObject::connect(menu, &QComboBox::currentIndexChanged, menu, [&var, menu](int index) {
        if (menu->property(SYNCING).toBool()) return;
        if (index >= 0 && var.get() != menu->itemText(index)) var.set(menu->itemText(index));
    });
}

void bind(BoundFlag& var, QCheckBox* box) {
    QPointer<QCheckBox> guard(box);
    box->setChecked(var.get());
    var.subscribe(
        [guard](bool value) {
            if (guard && guard->isChecked() != value) guard->setChecked(value);
        },
        box);
    QObject::connect(box, &QCheckBox::toggled, box, [&var](bool checked) {
        if (var.get() != checked) var.set(checked);
    });
}

void bind(BoundNumber& var, QRadioButton* button, int value) {
    QPointer<QRadioButton> guard(button);
    button->setChecked(var.get() == value);
    var.subscribe(
        [guard, value](int current) {
            if (!guard) return;
            // Radio buttons in one parent are auto-exclusive; unchecking needs that switched off.
            const bool want = current == value;
            if (guard->isChecked() == want) return;
            const bool exclusive = guard->autoExclusive();
            guard->setAutoExclusive(false);
            guard->setChecked(want);
            guard->setAutoExclusive(exclusive);
        },
        button);
    QObject::connect(button, &QRadioButton::toggled, button, [&var, value](bool checked) {
        if (checked && var.get() != value) var.set(value);
    });
}

}  // namespace kelvora::gui
