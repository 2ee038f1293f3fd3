#include "kelvora_gui/preview_view.h"

#include "kelvora_gui/main_window.h"
#include "kelvora_gui/theme.h"

#include <QColor>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <algorithm>

namespace kelvora::gui {

void PreviewModel::set_originals(QStringList names) {
    beginResetModel();
    originals_ = std::move(names);
    endResetModel();
}

void PreviewModel::set_new_names(std::vector<PreviewName> names) {
    beginResetModel();
    new_names_ = std::move(names);
    endResetModel();
}

int PreviewModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>(std::max<std::size_t>(static_cast<std::size_t>(originals_.size()), new_names_.size()));
}

int PreviewModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant PreviewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const auto row = static_cast<std::size_t>(index.row());
    const bool left = index.column() == 0;
    if (left ? row >= static_cast<std::size_t>(originals_.size()) : row >= new_names_.size()) return {};
    const QString& text = left ? originals_[static_cast<qsizetype>(row)] : new_names_[row].text;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return text;
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
        case Qt::ForegroundRole:
            if (left) return {};
            return QColor(QString::fromLatin1(new_names_[row].matched ? MATCHED_COLOR : UNMATCHED_COLOR));
        default:
            return {};
    }
}

QVariant PreviewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? QStringLiteral("Original Files") : QStringLiteral("New Names (Plex Format)");
}

namespace {

// Gives each cell the height of its text wrapped to the column's width, the way the style paints
// it (at word boundaries, or anywhere within a word too long for one line); the view alone would
// measure every cell as one line.
class WrappingDelegate : public QStyledItemDelegate {
public:
    explicit WrappingDelegate(QTreeView* view) : QStyledItemDelegate(view), view_(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const QString text = index.data(Qt::DisplayRole).toString();
        const int margin = view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view_) + 1;
        const int width = view_->columnWidth(index.column()) - 2 * margin;
        if (text.isEmpty() || width <= 0) return size;
        QTextOption wrap;
        wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        QTextLayout layout(text, option.font);
        layout.setTextOption(wrap);
        int lines = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++lines;
        }
        layout.endLayout();
        const int line_height = QFontMetrics(option.font).lineSpacing();
        size.setHeight(std::max(size.height(), size.height() + (lines - 1) * line_height));
        return size;
    }

private:
    QTreeView* view_;
};

}  // namespace

PreviewView::PreviewView(QWidget* parent) : QTreeView(parent), model_(this) {
    setModel(&model_);
    setItemDelegate(new WrappingDelegate(this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // A name longer than its column wraps onto more lines and the row grows with it, so the whole
    // name shows (the episode title at its end is what people check) and both cells of a row
    // stay level. Scrolling goes by row, which needs no height of rows out of sight.
    setWordWrap(true);
    setUniformRowHeights(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setTextElideMode(Qt::ElideMiddle);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAcceptDrops(false);  // drops go to the window
    setAllColumnsShowFocus(true);
    setAlternatingRowColors(true);  // tells wrapped rows apart
    setFont(theme::mono_font(11));
    QHeaderView* head = header();
    head->setSectionResizeMode(QHeaderView::Stretch);  // two columns of equal weight
    head->setSectionsMovable(false);
    head->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    head->setFont(theme::default_font(13, true));
    head->setHighlightSections(false);
    // Wider or narrower columns wrap differently: measure the rows again.
    connect(head, &QHeaderView::sectionResized, this, [this] { scheduleDelayedItemsLayout(); });
    setAccessibleName(QStringLiteral("Preview"));
}

QStringList PreviewView::column_lines(int column) const {
    if (column == 0) return model_.originals();
    QStringList out;
    for (const auto& n : model_.new_names()) out << n.text;
    return out;
}

int PreviewView::row_at(const QPoint& pos) const {
    const int rows = model_.rowCount();
    if (rows == 0) return -1;
    const QModelIndex at = indexAt(QPoint(1, pos.y()));
    if (at.isValid()) return at.row();
    // Outside every row: above the first one only when scrolled to the top, else below the last.
    const QRect first = visualRect(model_.index(0, 0));
    if (first.isValid() && pos.y() < first.top()) return 0;
    return rows - 1;
}

void PreviewView::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // The menu key acts on the current row, below it.
        const QModelIndex current = currentIndex();
        if (!current.isValid()) return;
        const QRect r = visualRect(current.siblingAtColumn(1));
        emit row_menu_requested(current.row(), QPoint(r.left() + 8, r.bottom()));
        return;
    }
    emit row_menu_requested(row_at(event->pos()), event->pos());
}

}  // namespace kelvora::gui
