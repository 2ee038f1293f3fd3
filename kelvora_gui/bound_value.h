#pragma once
// Observable values that the window's controls are bound to (`mode_var`, `dest_dir_var`, ...).
// Setting a value notifies every listener at once, so the bound control shows it; the control's
// text, however it changes (typed, pasted, set by an assistive tool or by code), sets the value.
// Values live on the main thread.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

namespace kelvora::gui {

template <typename T>
class BoundValue {
public:
    using Listener = std::function<void(const T&)>;

    explicit BoundValue(T initial = T{}) : value_(std::move(initial)) {}
    BoundValue(const BoundValue&) = delete;
    BoundValue& operator=(const BoundValue&) = delete;

    const T& get() const { return value_; }
    // Stores the value and tells every listener, also when it is unchanged (a control that was
    // edited meanwhile is brought back to the value).
    void set(T value) {
        value_ = std::move(value);
        std::erase_if(listeners_, [](const Entry& e) { return e.has_owner && !e.owner; });
        const auto listeners = listeners_;  // a listener may subscribe further ones
        for (const auto& e : listeners) {
            if (!e.has_owner || e.owner) e.listener(value_);
        }
    }
    // Calls `listener` after every set. With an `owner`, the listener goes when the owner does
    // (a control destroyed before the value, such as a search result's radio button).
    void subscribe(Listener listener, QObject* owner = nullptr) {
        listeners_.push_back(Entry{std::move(listener), QPointer<QObject>(owner), owner != nullptr});
    }

private:
    struct Entry {
        Listener listener;
        QPointer<QObject> owner;
        bool has_owner = false;
    };
    T value_;
    std::vector<Entry> listeners_;
};

// A text (entries, option menus), a flag (check boxes) and a number (the chosen radio button).
using BoundText = BoundValue<QString>;
using BoundFlag = BoundValue<bool>;
using BoundNumber = BoundValue<int>;

// Two-way bindings between a value and a control. Each shows the value at once.
void bind(BoundText& var, QLineEdit* entry);
// An option menu shows any value it is given: a value that is not among its choices is shown as
// an extra entry at the end until another value is chosen or set.
void bind(BoundText& var, QComboBox* menu);
void bind(BoundFlag& var, QCheckBox* box);
// The radio button is checked while `var` equals `value`; checking it sets `var` to `value`.
void bind(BoundNumber& var, QRadioButton* button, int value);

}  // namespace kelvora::gui
