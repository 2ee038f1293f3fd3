#pragma once
// The preview: one two-column list with a row per file, the loaded file name on the left and its
// planned Plex name on the right, so both sides scroll together and stay level. A long name wraps
// within its column and its row grows with it; the full name is also the cell's tooltip and
// accessible text.

#include <QAbstractTableModel>
#include <QStringList>
#include <QTreeView>

#include <vector>

namespace kelvora::gui {

// One planned name: its text and whether it is a match (the matched colour) or not (the
// unmatched colour).
struct PreviewName {
    QString text;
    bool matched = false;
};

class PreviewModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void set_originals(QStringList names);
    void set_new_names(std::vector<PreviewName> names);
    const QStringList& originals() const { return originals_; }
    const std::vector<PreviewName>& new_names() const { return new_names_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList originals_;
    std::vector<PreviewName> new_names_;
};

class PreviewView : public QTreeView {
    Q_OBJECT
public:
    explicit PreviewView(QWidget* parent = nullptr);

    PreviewModel& preview() { return model_; }
    const PreviewModel& preview() const { return model_; }
    // The texts of one column (0 originals, 1 new names), one per filled row.
    QStringList column_lines(int column) const;
    // The row of the point (viewport coordinates); a point below the last row gives the last row,
    // -1 when the list is empty.
    int row_at(const QPoint& pos) const;

signals:
    // A context menu was asked for on `row` (pointer or keyboard), to be shown at `pos` in viewport
    // coordinates.
    void row_menu_requested(int row, const QPoint& pos);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    PreviewModel model_;
};

}  // namespace kelvora::gui
