#include "QtListWindow.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <deque>
#include <vector>

#include "WindowPlacement.h"

namespace {

// The lines as a list model: appends and removals at the ends only, so the
// view redraws only what comes into sight. Lines stay in UTF-8 as they came:
// a fast scan brings over a thousand a second and only the few in sight are
// drawn, so a line becomes a QString, as far as it shows, when it is drawn.
class CLineModel : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(m_lines.size())) return {};
    return Text(static_cast<size_t>(index.row()), std::string::npos);
  }
  void Append(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    const int nFirst = static_cast<int>(m_lines.size());
    beginInsertRows({}, nFirst, nFirst + static_cast<int>(lines.size()) - 1);
    for (const std::string& line : lines) {
      m_lines.push_back(line);
      m_nWidest = std::max(m_nWidest, Width(line));
    }
    endInsertRows();
  }
  void RemoveFirst(size_t nCount) {
    nCount = std::min(nCount, m_lines.size());
    if (nCount == 0) return;
    beginRemoveRows({}, 0, static_cast<int>(nCount) - 1);
    m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<long>(nCount));
    endRemoveRows();
  }
  void Clear() {
    beginResetModel();
    m_lines.clear();
    m_nWidest = 0;
    endResetModel();
  }
  size_t Size() const { return m_lines.size(); }
  // A line's first nChars characters (all of them with npos).
  QString Text(size_t nRow, size_t nChars) const {
    const std::string& line = m_lines[nRow];
    size_t nBytes = 0;
    for (size_t nSeen = 0; nBytes < line.size(); ++nBytes) {
      if ((static_cast<unsigned char>(line[nBytes]) & 0xC0) == 0x80) continue;
      if (nSeen++ == nChars) break;
    }
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(nBytes));
  }
  // The widths of a character of the fixed font and of a Chinese one, which
  // comes from another font, so that a line is measured without laying it
  // out.
  void SetAdvances(qreal narrow, qreal wide) {
    m_narrow = narrow;
    m_wide = wide;
  }
  // The widest line so far, in pixels. Lines that left the top still count:
  // the width does not jump back while the user reads.
  int Widest() const { return m_nWidest; }

 private:
  // From the UTF-8 bytes: a character from U+1100 on is wide (Chinese, and
  // whatever is beyond the fixed font), as its UTF-16 form would be counted.
  int Width(const std::string& line) const {
    qreal width = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if ((c & 0xC0) == 0x80) continue;
      bool bWide = c >= 0xF0;
      if (c >= 0xE0 && c < 0xF0 && i + 1 < line.size())
        bWide = ((c & 0x0F) << 6 | (static_cast<unsigned char>(line[i + 1]) & 0x3F)) >= (0x1100 >> 6);
      width += bWide ? m_wide : m_narrow;
    }
    return static_cast<int>(std::ceil(width)) + 1;
  }

  std::deque<std::string> m_lines;
  qreal m_narrow = 8, m_wide = 16;
  int m_nWidest = 0;
};

// The space left and right of a line's text.
int LineMargin(const QWidget* pView) {
  const QStyle* pStyle = pView ? pView->style() : QApplication::style();
  return pStyle->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, pView) + 1;
}

// Draws a line as plain text in the fixed font, laying out only the
// characters that can reach the visible part of the list. The stock delegate
// lays out and elides the whole line for every row it paints, and a reply's
// line runs to a few hundred characters: with the list following a fast scan
// that cost most of the window's time. The list's one column is as wide as
// the widest line so far, so a long reply is scrolled to, never cut with an
// ellipsis.
class CLineDelegate : public QStyledItemDelegate {
 public:
  CLineDelegate(const CLineModel& model, QObject* pParent) : QStyledItemDelegate(pParent), m_model(model) {}

  void paint(QPainter* pPainter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QWidget* pView = option.widget;
    const bool bSelected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) ? QPalette::Active
                                                                               : QPalette::Inactive;
    if (bSelected) pPainter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    const int nMargin = LineMargin(pView);
    const QRect textRect = option.rect.adjusted(nMargin, 0, -nMargin, 0);
    // Every character of a fixed font is at least as wide as a digit.
    const int nVisibleRight = pView ? pView->width() : textRect.right();
    const int nDigit = std::max(1, option.fontMetrics.horizontalAdvance(QLatin1Char('0')));
    const size_t nFit = static_cast<size_t>(std::max(0, nVisibleRight - textRect.left()) / nDigit + 2);
    const QString text = m_model.Text(static_cast<size_t>(index.row()), nFit);
    pPainter->save();
    pPainter->setClipRect(textRect, Qt::IntersectClip);
    pPainter->setFont(option.font);
    pPainter->setPen(option.palette.color(group, bSelected ? QPalette::HighlightedText : QPalette::Text));
    // Drawn at its baseline, centred as a single line in the row would be: a
    // text drawn into a rectangle is laid out and broken into lines first,
    // which for one line of a fixed font cost a fifth of the list's painting.
    const QFontMetricsF metrics(option.font);
    const qreal baseline =
        textRect.top() + (textRect.height() - (metrics.ascent() + metrics.descent())) / 2 + metrics.ascent();
    pPainter->drawText(QPointF(textRect.left(), baseline), text);
    pPainter->restore();
  }

 private:
  const CLineModel& m_model;
};

// The header, sized once for the largest text the program will show. A new
// text then repaints the label alone: measuring a multi-line label for every
// new text, and laying out the window again, cost more than the text itself.
// Plain text that the mouse does not select, as a static control on Windows:
// a selectable label keeps its text in a document that it builds and lays
// out again, twice, for every new text, which cost more than all of the
// list's lines; and twice a second it dropped what the user had selected.
class CHeaderLabel : public QLabel {
 public:
  explicit CHeaderLabel(QWidget* pParent) : QLabel(pParent) { setTextFormat(Qt::PlainText); }
  void Freeze(const QSize& hint) {
    m_hint = hint;
    updateGeometry();
  }
  QSize sizeHint() const override { return m_hint.isValid() ? m_hint : QLabel::sizeHint(); }
  // A header longer than the window has room for (a small screen) is cut,
  // never lets the window grow off the screen.
  QSize minimumSizeHint() const override {
    return m_hint.isValid() ? QSize(1, m_hint.height()) : QLabel::minimumSizeHint();
  }

 private:
  QSize m_hint;
};

// A scroll bar that keeps a picture of itself. Whenever a scroll area's
// range changes (at every tick while the list follows a fast scan) Qt lays
// its bars out again and raises each in turn, and each raise repaints the
// bar whole, though the handle, at its least length and at the bottom, stays
// where it was. Fusion draws a bar's long lines on Qt's thread pool: those
// repaints cost as much as the lines of text and woke this thread several
// times over. Fusion draws a bar from its state alone, so the picture serves
// until the handle, an end, the size, the palette or the state changes;
// under the mouse or held, and in any other style, the bar draws as it asks.
class CPicturedScrollBar : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

 protected:
  void paintEvent(QPaintEvent* pEvent) override {
    if (underMouse() || isSliderDown() || QGuiApplication::mouseButtons() != Qt::NoButton ||
        style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
      m_picture = QPixmap();
      QScrollBar::paintEvent(pEvent);
      return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    const SLooks looks = Looks(option);
    if (m_picture.isNull() || looks != m_looks) {
      QPixmap picture(size() * looks.ratio);
      picture.setDevicePixelRatio(looks.ratio);
      picture.fill(Qt::transparent);
      QPainter painter(&picture);
      style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
      painter.end();
      m_picture = picture;
      m_looks = looks;
    }
    QPainter(this).drawPixmap(0, 0, m_picture);
  }

 private:
  // What Fusion draws of a bar's state.
  struct SLooks {
    QRect handle;
    QSize size;
    qreal ratio = 1;
    int nState = 0;
    qint64 nPalette = 0;
    bool bAtMinimum = false, bAtMaximum = false;
    bool operator!=(const SLooks& other) const {
      return handle != other.handle || size != other.size || ratio != other.ratio || nState != other.nState ||
             nPalette != other.nPalette || bAtMinimum != other.bAtMinimum || bAtMaximum != other.bAtMaximum;
    }
  };
  SLooks Looks(const QStyleOptionSlider& option) const {
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            size(),
            devicePixelRatio(),
            static_cast<int>(option.state),
            option.palette.cacheKey(),
            option.sliderValue == option.minimum,
            option.sliderValue == option.maximum};
  }

  QPixmap m_picture;
  SLooks m_looks;
};

class CListWidget : public QWidget {
 public:
  std::function<void()> m_fnClosed;

 protected:
  void closeEvent(QCloseEvent* pEvent) override {
    pEvent->accept();
    // The handler may destroy the list window, which deletes this widget
    // later, never inside its own event.
    if (auto fn = m_fnClosed) fn();
  }
};

class CQtListWindow : public CListWindow {
 public:
  CQtListWindow(QWidget* pBeside, const SListWindowSpec& spec, SListWindowEvents events) : m_events(std::move(events)) {
    // Owned by the dialog, as on Windows: a dialog run modally blocks input
    // to every window but its own, and the list is the user's while it runs.
    m_pWidget = new CListWidget;
    // Gone with the dialog's window if that goes first (m_pWidget follows).
    if (pBeside) m_pWidget->setParent(pBeside, Qt::Window);
    m_pWidget->setWindowTitle(QString::fromUtf8(spec.strTitle.c_str()));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Hex bytes and Chinese verdicts need no shaping: laying a line out
    // without it costs a fraction, and a fast scan brings hundreds a second.
    fixed.setStyleStrategy(QFont::PreferNoShaping);
    auto* pLayout = new QVBoxLayout(m_pWidget);
    m_pHeader = new CHeaderLabel(m_pWidget);
    m_pHeader->setFont(fixed);
    m_pHeader->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    pLayout->addWidget(m_pHeader);
    // A table of one column with fixed rows: it takes new rows in time of
    // their number. A list view lays every row out again at each insertion,
    // which with ten thousand exchanges in the list cost more than all else.
    m_pView = new QTableView(m_pWidget);
    m_pView->setFont(fixed);
    m_pView->horizontalHeader()->hide();
    m_pView->verticalHeader()->hide();
    const int nRowHeight = QFontMetrics(fixed).height() + 2;
    m_pView->verticalHeader()->setMinimumSectionSize(nRowHeight);
    m_pView->verticalHeader()->setDefaultSectionSize(nRowHeight);
    m_pView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_pView->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_pView->setShowGrid(false);
    m_pView->setWordWrap(false);
    m_pView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pView->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_pView->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    m_pView->setVerticalScrollBar(new CPicturedScrollBar(Qt::Vertical, m_pView));
    m_pView->setHorizontalScrollBar(new CPicturedScrollBar(Qt::Horizontal, m_pView));
    m_pView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pView->setModel(&m_model);
    m_pView->setItemDelegate(new CLineDelegate(m_model, m_pView));
    const QFontMetricsF viewMetrics(m_pView->font());
    m_model.SetAdvances(viewMetrics.horizontalAdvance(QLatin1Char('0')),
                        viewMetrics.horizontalAdvance(QString::fromUtf8("正")));
    pLayout->addWidget(m_pView, 1);
    auto* pButtons = new QHBoxLayout;
    for (size_t i = 0; i < spec.buttons.size(); ++i) {
      auto* pButton = new QPushButton(QString::fromUtf8(spec.buttons[i].c_str()), m_pWidget);
      const int nButton = static_cast<int>(i);
      QObject::connect(pButton, &QPushButton::clicked, m_pWidget, [this, nButton] {
        if (m_events.fnButton) m_events.fnButton(nButton);
      });
      pButtons->addWidget(pButton);
      m_buttons.push_back(pButton);
    }
    pButtons->addStretch(1);
    pLayout->addLayout(pButtons);
    m_pWidget->m_fnClosed = [this] {
      m_bClosed = true;
      m_pTimer->stop();
      // A copy: the handler may destroy this object, and its events with it.
      if (auto fn = m_events.fnClosed) fn();
    };
    m_pTimer = new QTimer(m_pWidget);
    QObject::connect(m_pTimer, &QTimer::timeout, m_pWidget, [this] {
      if (!m_bClosed && m_events.fnTick) m_events.fnTick();
    });
    m_pTimer->start(static_cast<int>(spec.nTickMs));
    Place(pBeside, spec);
    m_pWidget->show();
  }
  ~CQtListWindow() override {
    if (!m_pWidget) return;  // gone with the dialog's window
    m_pWidget->m_fnClosed = nullptr;
    m_pTimer->stop();
    m_pView->setModel(nullptr);
    m_pWidget->hide();
    m_pWidget->deleteLater();
  }

  QWidget* Widget() const { return m_pWidget; }

  void SetHeaderText(const std::string& strText) override {
    if (Live()) m_pHeader->setText(QString::fromUtf8(strText.c_str()));
  }
  void AppendLines(const std::vector<std::string>& lines) override {
    if (!Live() || lines.empty()) return;
    const bool bAtBottom = AtBottom();
    m_model.Append(lines);
    FitColumn();
    if (bAtBottom) m_pView->scrollToBottom();
  }
  void RemoveFirstLines(size_t nCount) override {
    if (!Live()) return;
    QScrollBar* pBar = m_pView->verticalScrollBar();
    const bool bAtBottom = AtBottom();
    // Scrolled by whole rows: the value is the top line's row.
    const size_t nTop = static_cast<size_t>(std::max(0, pBar->value()));
    m_model.RemoveFirst(nCount);
    // A reader's lines stay in view while the oldest go (a full list during
    // a scan), as on Windows; at the bottom the list follows on.
    if (bAtBottom)
      m_pView->scrollToBottom();
    else
      pBar->setValue(static_cast<int>(nTop > nCount ? nTop - nCount : 0));
  }
  void ClearLines() override {
    if (!Live()) return;
    m_model.Clear();
    FitColumn();
  }
  size_t LineCount() const override { return m_model.Size(); }
  void SetButtonText(int nButton, const std::string& strText) override {
    if (m_pWidget && nButton >= 0 && nButton < static_cast<int>(m_buttons.size()))
      m_buttons[static_cast<size_t>(nButton)]->setText(QString::fromUtf8(strText.c_str()));
  }
  bool AskSaveFile(const std::vector<std::string>& filters, std::string& strPath, int& nFilter) override {
    if (!Live()) return false;
    QStringList list;
    for (const std::string& f : filters) list << QString::fromUtf8(f.c_str());
    QString selected = list.value(0);
    // Titled as the Chinese Windows save dialog is.
    const QString path =
        QFileDialog::getSaveFileName(m_pWidget, QString::fromUtf8("另存为"), QString(), list.join(";;"), &selected);
    if (path.isEmpty()) return false;
    strPath = path.toStdString();
    nFilter = std::max(0, static_cast<int>(list.indexOf(selected)));
    return true;
  }
  void ShowMessage(const std::string& strText) override {
    if (!Live()) return;
    QMessageBox::warning(m_pWidget, m_pWidget->windowTitle(), QString::fromUtf8(strText.c_str()));
  }

 private:
  bool Live() const { return m_pWidget && !m_bClosed; }
  bool AtBottom() const {
    const QScrollBar* pBar = m_pView->verticalScrollBar();
    return pBar->value() >= pBar->maximum();
  }
  // The one column as wide as the widest line so far, margins and all.
  void FitColumn() {
    const int nWidth = m_model.Widest() + 2 * LineMargin(m_pView);
    if (m_pView->columnWidth(0) != nWidth) m_pView->setColumnWidth(0, nWidth);
  }

  // Sized to show the header sample whole and the list's columns and rows,
  // then placed beside the dialog, all within the available area of the
  // dialog's screen.
  void Place(QWidget* pBeside, const SListWindowSpec& spec) {
    m_pHeader->setText(QString::fromUtf8(spec.strHeaderSample.c_str()));
    m_pHeader->Freeze(m_pHeader->sizeHint());
    const QFontMetrics metrics(m_pView->font());
    const int nScrollBar = m_pView->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const int nFrame = 2 * m_pView->frameWidth();
    const QSize list(metrics.horizontalAdvance(QString(static_cast<int>(spec.nListColumns), QLatin1Char('0'))) +
                         nScrollBar + nFrame + 8,
                     metrics.lineSpacing() * static_cast<int>(spec.nListRows) + nScrollBar + nFrame);
    m_pView->setMinimumSize(list);
    QSize wanted = m_pWidget->sizeHint();
    m_pView->setMinimumSize(QSize(metrics.horizontalAdvance(QLatin1Char('0')) * 20, metrics.lineSpacing() * 3));
    m_pHeader->clear();

    QScreen* pScreen = pBeside ? pBeside->screen() : QGuiApplication::primaryScreen();
    if (!pScreen) {
      m_pWidget->resize(wanted);
      return;
    }
    const QRect area = pScreen->availableGeometry();
    // The window manager's frame, as the dialog has it (none without one).
    QMargins frame;
    if (pBeside) {
      const QRect outer = pBeside->frameGeometry();
      const QRect inner = pBeside->geometry();
      frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                       outer.bottom() - inner.bottom());
    }
    const QRect dialog = pBeside ? pBeside->frameGeometry() : QRect(area.topLeft(), QSize(0, 0));
    const SRect placed = PlaceBeside(
        {dialog.x(), dialog.y(), dialog.width(), dialog.height()}, wanted.width() + frame.left() + frame.right(),
        wanted.height() + frame.top() + frame.bottom(), {area.x(), area.y(), area.width(), area.height()}, 8);
    m_pWidget->resize(placed.nWidth - frame.left() - frame.right(), placed.nHeight - frame.top() - frame.bottom());
    m_pWidget->move(placed.nLeft, placed.nTop);
  }

  SListWindowEvents m_events;
  CLineModel m_model;
  QPointer<CListWidget> m_pWidget;
  CHeaderLabel* m_pHeader = nullptr;
  QTableView* m_pView = nullptr;
  QTimer* m_pTimer = nullptr;
  std::vector<QPushButton*> m_buttons;
  bool m_bClosed = false;
};

}  // namespace

std::unique_ptr<CListWindow> OpenQtListWindow(QWidget* pBeside, const SListWindowSpec& spec, SListWindowEvents events) {
  return std::make_unique<CQtListWindow>(pBeside, spec, std::move(events));
}

QWidget* QtListWindowWidget(CListWindow& window) {
  auto* pQt = dynamic_cast<CQtListWindow*>(&window);
  return pQt ? pQt->Widget() : nullptr;
}
